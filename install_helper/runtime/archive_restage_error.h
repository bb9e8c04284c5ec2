#pragma once

#include <stdexcept>
#include <string>

namespace vornel::runtime::internal {

// The one error of the archive restage: the ZIP inventory and path rules, the
// restage area and control record, the protected extraction and the payload
// seal. It carries only its short lower-case message. Errors of the
// handle-relative file operations and JsonError pass through unchanged.
class WindowsArchiveRestageError : public std::runtime_error {
public:
    explicit WindowsArchiveRestageError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace vornel::runtime::internal
