/*
 * Finishes initialize() without waiting for anything and always answers false.
 */
#include "standins/neighbour_standins.h"

namespace velmira {

QCoro::Task<bool> StudentAvatarRiveRuntime::initialize()
{
    co_return false;
}

} // namespace velmira
