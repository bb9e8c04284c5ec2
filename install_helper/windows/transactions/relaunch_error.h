#pragma once

#include <stdexcept>
#include <string>

namespace vornel::helper {

// Raised by the payload proof, the verified relaunch and the process
// launchers; it carries only its message.
class WindowsRelaunchError : public std::runtime_error {
public:
    explicit WindowsRelaunchError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace vornel::helper
