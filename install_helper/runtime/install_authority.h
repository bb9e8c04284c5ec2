#pragma once

// The install side's rules on request texts that need no system: the form of
// the executable path inside a target, whether one path lies in another, and
// the payload identity an authorized install must prove. Refusals raise
// NativeInstallAuthorizationError.

#include "runtime/helper_policy.h"
#include "runtime/install_request.h"
#include "runtime/stage_provenance.h"
#include "runtime/transaction_journal_document.h"

#include <string>
#include <string_view>

namespace vornel::helper {

// The text as UTF-16; "<label> is invalid UTF-8" when it is empty or not
// strict UTF-8.
std::u16string utf8ToUtf16Labelled(std::string_view utf8, const std::string &label);

// True when a equals b or lies below it, both in comparison form; an empty b
// holds nothing.
bool isSameOrInside(std::u16string_view a, std::u16string_view b);

// A relative path that stays inside the directory it is joined to: not
// empty, no root or drive, lexically normal, and no empty, "." or ".."
// component.
void checkExecutableRelativePath(std::u16string_view relativePath);

// What the installed payload must prove: the request's bindings, the signer
// the policy allows (the caller's own for a portable policy), and the
// executable's digest as the restaged payload's inventory lists it.
runtime::internal::ExpectedPayloadIdentity
buildExpectedPayloadIdentity(const runtime::internal::NativeInstallRequest &request,
                             const runtime::internal::StageProvenance &restagedProvenance,
                             const std::string &payloadSealSha256, const runtime::internal::HelperPolicy &policy);

} // namespace vornel::helper
