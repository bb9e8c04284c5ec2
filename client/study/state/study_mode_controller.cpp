/*
 * Keeps a single registration of owner, id and opener; a later activate() replaces it, and open()
 * runs it until disposal.
 */
#include "study/state/study_mode_controller.h"

#include "core/detached_task.h"
#include "core/logging.h"

namespace velmira {

void StudyModeController::activate(const void *owner, quintptr openerId, Opener opener)
{
    // For the same owner and id the new opener is dropped, so a different opener needs a different
    // id.
    if (owner == m_owner && openerId == m_openerId)
        return;
    m_owner = owner;
    m_openerId = openerId;
    m_opener = std::move(opener);
    Q_EMIT changed();
}

void StudyModeController::deactivate(const void *owner)
{
    // A page that leaves after its successor registered changes nothing.
    if (!m_owner || owner != m_owner)
        return;
    m_owner = nullptr;
    m_openerId = 0;
    m_opener = {};
    Q_EMIT changed();
}

QCoro::Task<> StudyModeController::open()
{
    if (!m_opener || m_disposed)
        co_return;
    // A copy: the opener may deactivate the controller while it runs.
    const Opener opener = m_opener;
    co_await opener();
}

void StudyModeController::openDetached()
{
    startDetached(open(), lcStudy, "open");
}

} // namespace velmira
