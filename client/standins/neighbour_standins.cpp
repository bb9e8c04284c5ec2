#include "standins/neighbour_standins.h"

namespace velmira {

void MailRadarBackgroundCoordinator::start()
{
    if (m_started || m_disposed)
        return;
    m_started = true;
    Q_EMIT started();
}

QCoro::Task<bool> StudentAvatarRiveRuntime::initialize()
{
    co_return false;
}

} // namespace velmira
