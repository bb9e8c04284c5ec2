#pragma once

#include <stdexcept>
#include <string>

namespace vornel::helper {

// The pipe bootstrap's failure (and the dispatcher's transport refusals).
class NamedPipeTransportError : public std::runtime_error {
public:
    explicit NamedPipeTransportError(const std::string &message) : std::runtime_error(message) {}
};

// The one-shot channel's and the caller-exit monitor's failure. Declared with
// the platform-neutral frame codec, which raises it too.
class WindowsOneShotTransportError : public std::runtime_error {
public:
    explicit WindowsOneShotTransportError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace vornel::helper
