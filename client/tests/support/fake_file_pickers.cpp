/*
 * Plays back queued dialog answers: a call records its request, throws if a failure is armed, and
 * otherwise takes the oldest answer from its own queue.
 */
#include "support/fake_file_pickers.h"

#include <stdexcept>

namespace velmira::test {

QCoro::Task<std::optional<QString>> FakeFilePickers::pickSaveFile(QQuickItem *, SaveRequest request)
{
    saveRequests.append(request);
    if (std::exchange(m_failNext, false))
        throw std::runtime_error("save dialog unavailable");
    co_return m_saveAnswers.isEmpty() ? std::nullopt : m_saveAnswers.takeFirst();
}

QCoro::Task<QStringList> FakeFilePickers::pickOpenFiles(QQuickItem *, OpenRequest request)
{
    openRequests.append(request);
    if (std::exchange(m_failNext, false))
        throw std::runtime_error("open dialog unavailable");
    QStringList paths = m_openAnswers.isEmpty() ? QStringList() : m_openAnswers.takeFirst();
    // Two paths queued for a single-file request come back as the first alone.
    if (!request.multiple && paths.size() > 1)
        paths = paths.mid(0, 1);
    co_return paths;
}

} // namespace velmira::test
