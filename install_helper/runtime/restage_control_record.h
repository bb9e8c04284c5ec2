#pragma once

// The record that binds the objects of one restage to its transaction before
// any of them exists, and the names of those objects in the restage parent.

#include <string>
#include <string_view>

namespace vornel::runtime::internal {

inline constexpr std::string_view kAuthorityInstallerProtected = "installerProtected";
inline constexpr std::string_view kAuthorityPortableExactCaller = "portableExactCaller";
inline constexpr std::size_t kMaxRestageControlRecordBytes = 65536;

struct RestageControlRecord {
    std::string transactionId;
    std::string nonce;
    std::string packageId;
    std::string descriptorSha256;
    std::string artifactSha256;
    std::string authority;

    // Canonical JSON of the seven members, no trailing newline.
    std::string serialize() const;
    // Refuses with WindowsArchiveRestageError; JsonError passes through.
    static RestageControlRecord parse(std::string_view bytes);
};

// Identifiers are ASCII, so the wide names widen each byte.
std::u16string restageControlName(std::string_view transactionId);   // ".vornel-<id>.restage.json"
std::u16string restageArchiveCopyName(std::string_view nonce);       // ".vornel-restage-<nonce>.zip"
std::u16string restageRootName(std::string_view nonce);              // "vornel_stage_<nonce>"

} // namespace vornel::runtime::internal
