#pragma once

#include <QCoro/QCoroTask>

namespace velmira {

// Asks the system keyboard for an English layout while a credential field
// has the focus, over the native channel "quorel/login_input_source". The
// desktop has no native side for it: the request completes at once with
// false and never reaches the channel.
class LoginInputSourceController {
public:
    virtual ~LoginInputSourceController() = default;
    virtual QCoro::Task<bool> activateEnglishKeyboard() const;

    // The one instance the login page uses.
    static const LoginInputSourceController &constant();
};

// The platform probe of the translucent liquid-glass style; the desktop never
// supports it.
class IosPlatformCapabilities {
public:
    static QCoro::Task<bool> supportsLiquidGlass();
};

} // namespace velmira
