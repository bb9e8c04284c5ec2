#pragma once

// The record that binds an application package to its protected helper, and
// the path forms every helper module compares Windows paths in. Pure text
// work: it builds and runs natively as well as on Windows.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::helper {

class WindowsProtectedHelperLocatorError : public std::runtime_error {
public:
    explicit WindowsProtectedHelperLocatorError(const std::string &message) : std::runtime_error(message) {}
};

inline constexpr std::u16string_view kHelperExecutableFileName = u"vornel_install_helper.exe";
inline constexpr std::u16string_view kHelperPolicyFileName = u"vornel_helper_policy.json";

struct ProtectedHelperEndpointRecord {
    std::int64_t schemaVersion = 1;
    std::string policyId;
    std::string packageId;
    std::string helperServiceId;
    std::u16string helperPath;
    std::u16string policyPath;
    std::string helperSha256;
    std::string policySha256;

    // Raises "protected helper endpoint record is invalid" on the first
    // broken rule.
    void validate() const;
    // Identifiers and digests byte for byte, paths in comparison form.
    bool equals(const ProtectedHelperEndpointRecord &other) const;
    // Validates, then the canonical JSON of the eight members.
    std::string serialize() const;
    static ProtectedHelperEndpointRecord parse(std::string_view bytes);
};

inline bool isPathSeparator(char16_t unit) noexcept
{
    return unit == u'\\' || unit == u'/';
}

// "." and ".." resolved, repeated separators dropped, every separator made
// "\". The root ("C:\", "\\server\share\", "\\?\C:\") is kept; ".." never
// climbs above it. A trailing separator stays.
std::u16string lexicallyNormalPath(std::u16string_view path);
// Equal to its lexical normalisation, either separator counting as the same.
bool isLexicallyNormalPath(std::u16string_view path);
// A drive letter, ":" and a separator, or a root name of two separators
// ("\\?\", "\\.\", "\\server").
bool isAbsoluteWindowsPath(std::u16string_view path);
// The path without its last component and the separators before it.
std::u16string parentPathOf(std::u16string_view path);
// The last component; empty for a path ending in a separator.
std::u16string fileNameOf(std::u16string_view path);
// Equal ignoring the letter case of A-Z.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept;

// The unit as the comparison form lowers it: the C runtime's towlower on
// Windows, whose tables in the helper's runtime lower only A-Z; the same rule
// elsewhere so both builds name the same keys.
char16_t lowerPathUnit(char16_t unit) noexcept;
char16_t asciiLowerPathUnit(char16_t unit) noexcept;

// The comparison form: lexically normalised, a leading "\\?\" removed, "/"
// made "\", every unit lowered, trailing "\" removed while longer than three
// units.
std::u16string normalizePathForComparison(std::u16string_view path);
// The same without the lexical step, for paths the system already reports
// normalised (final paths).
std::u16string comparablePathForm(std::u16string_view path);
// True when the comparable root is a proper prefix of the comparable path
// followed by "\".
bool isPathWithinRoot(std::u16string_view path, std::u16string_view root);

} // namespace vornel::helper
