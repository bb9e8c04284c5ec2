#pragma once

// Pure text work of the installed-target identity: the uninstall record text
// that identifies a protected installation's uninstall entry, and the check of
// an installation identity marker's bytes.

#include <string>
#include <string_view>

namespace vornel::helper {

inline constexpr std::string_view kInstallIdentityMarkerName = ".vornel_install_identity.json";
inline constexpr std::size_t kMaxInstallIdentityMarkerBytes = 65536;

// "vornel-uninstall-record-v1" and four fields, each its decimal byte length,
// ":" and its bytes.
std::string buildUninstallRecordText(std::string_view viewName, std::string_view subkeyNameUtf8,
                                     std::string_view comparisonTargetUtf8, std::string_view packageId);

// Raises NativeInstallAuthorizationError "installed target identity marker
// mismatch" unless the bytes are exactly {"packageId":<expected>,"schemaVersion":1};
// a document that does not parse raises the JSON reader's error.
void checkInstallIdentityMarker(std::string_view bytes, std::string_view expectedPackageId);

} // namespace vornel::helper
