#pragma once

// The canonical form of a ZIP entry path and the rules every component must
// meet before the helper creates anything under that name, together with the
// Windows case folding that decides which names collide. The same rules are
// applied to the names found when an extracted payload is walked again.
//
// Case folding is the system's invariant lower-casing on Windows. Native
// builds (tests and fuzzing only) fold ASCII letters and leave the rest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

struct CanonicalZipPath {
    std::string utf8Path;                // components joined with "/"
    std::u16string widePath;             // components joined with "\"
    std::vector<std::u16string> components;
    std::string foldedKey;               // UTF-8 of the case-folded widePath
};

CanonicalZipPath canonicalizeZipPath(std::string_view name, bool isDirectory, bool rejectRootControlPlaneNames);

bool isReservedWindowsName(std::u16string_view component);
bool isRootControlPlaneName(std::u16string_view component);
std::u16string foldWindowsCase(std::u16string_view text);

// Strict conversions with the restage's texts.
std::u16string zipUtf8ToWide(std::string_view utf8);
std::string windowsWideToUtf8(std::u16string_view wide);

// What one path costs the inventory's cumulative path budget.
std::uint64_t zipPathStorageCost(const CanonicalZipPath &path);

// The path of the first count components (1 to the path's own count).
CanonicalZipPath zipPathPrefix(const CanonicalZipPath &path, std::size_t count);

} // namespace vornel::runtime::internal
