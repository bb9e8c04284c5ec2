#pragma once

#include "runtime/helper_policy.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::helper {

class WindowsHelperPolicyError : public std::runtime_error {
public:
    explicit WindowsHelperPolicyError(const std::string &message) : std::runtime_error(message) {}
};

// Reads the sealed policy, demands that its bytes are canonical and carry the
// sealed digest, applies the Windows rules and decides between a protected
// (elevated) and a portable (same-user) policy. Raises the reader's
// HelperPolicyError or WindowsHelperPolicyError.
runtime::internal::HelperPolicy validateWindowsPrivilegedPolicy(std::string_view policyBytes,
                                                                std::string_view sealedPolicySha256,
                                                                std::string_view expectedApplicationPackageId,
                                                                std::string_view helperSha256);

} // namespace vornel::helper
