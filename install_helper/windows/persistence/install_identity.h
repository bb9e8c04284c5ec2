#pragma once

// The installed target's identity: the bounded reader of small helper
// metadata files, the install side's SHA-256 helpers, the check that a
// target belongs to the requested package (by its uninstall record or its
// ".vornel_install_identity.json" marker), and the durable adoption of a
// staged marker into a portable target. Failures raise
// NativeInstallAuthorizationError, except the JSON reader's and the file
// primitives' own errors, which pass through.

#include "runtime/helper_policy.h"
#include "runtime/install_request.h"
#include "runtime/stage_provenance.h"
#include "windows/files/handle_relative_files.h"
#include "windows/persistence/registry_key_security.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornel::helper {

struct MetadataFileSeams {
    // Stands for the attribute query of an opened metadata file (the system
    // reports FILE_ATTRIBUTE_* bits); empty means the real query.
    std::function<bool(HANDLE file, DWORD &attributes)> queryAttributes;
};

std::string readHelperMetadataFile(const std::wstring &path, std::uint64_t limit,
                                   const MetadataFileSeams &seams = {});
std::wstring utf8ToWideLabelled(std::string_view utf8, const std::string &label);
std::string sha256Bytes(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// The event slot, when given, is set to 35 once the uninstall record does not
// prove the target.
void verifyInstalledTargetIdentity(const std::wstring &canonicalTargetPath,
                                   const runtime::internal::NativeInstallRequest &request,
                                   const runtime::internal::HelperPolicy &policy, HANDLE callerProcess,
                                   unsigned *eventSlot = nullptr, const MetadataFileSeams &seams = {});

namespace adoption_checkpoint {
inline constexpr std::string_view kSiblingCreated = "markerSiblingCreated";
inline constexpr std::string_view kSiblingWritten = "markerSiblingWritten";
inline constexpr std::string_view kMarkerRenamed = "markerRenamed";
} // namespace adoption_checkpoint

struct IdentityAdoptionOptions {
    MetadataFileSeams metadata;
    windows::FileSystemSeams files;
    CheckpointInjector faults;
};

void adoptPortableInstallIdentity(const std::wstring &canonicalTargetRoot, const std::wstring &canonicalStageRoot,
                                  const std::string &packageId, const std::string &expectedProofSha256,
                                  const std::string &transactionId,
                                  const runtime::internal::LoadedStageProvenance &provenance,
                                  const IdentityAdoptionOptions &options = {});
void verifyAdoptedMarker(HANDLE targetRoot, const std::string &packageId, const std::string &expectedProofSha256,
                         const windows::FileSystemSeams &seams = {});

} // namespace vornel::helper
