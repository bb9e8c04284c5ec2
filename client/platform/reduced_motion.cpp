/*
 * Hands out one process-wide provider: the replacement while one is set, otherwise a system
 * instance built on first use.
 */
#include "platform/reduced_motion.h"

namespace velmira {

namespace {
ReducedMotionProvider *g_override = nullptr;
}

ReducedMotionProvider &ReducedMotionProvider::current()
{
    static SystemReducedMotionProvider system;
    return g_override ? *g_override : system;
}

void ReducedMotionProvider::setCurrent(ReducedMotionProvider *provider)
{
    g_override = provider;
}

} // namespace velmira
