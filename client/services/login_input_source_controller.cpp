/*
 * Answers both platform requests with a fixed false, from coroutines that finish without
 * suspending; the keyboard request is virtual, so a subclass can answer otherwise.
 */
#include "services/login_input_source_controller.h"

namespace velmira {

QCoro::Task<bool> LoginInputSourceController::activateEnglishKeyboard() const
{
    co_return false;
}

const LoginInputSourceController &LoginInputSourceController::constant()
{
    static const LoginInputSourceController controller;
    return controller;
}

QCoro::Task<bool> IosPlatformCapabilities::supportsLiquidGlass()
{
    co_return false;
}

} // namespace velmira
