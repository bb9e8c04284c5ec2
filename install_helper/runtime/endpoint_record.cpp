/*
 * Turns the endpoint record into canonical JSON and back, and supplies the lexical path operations
 * its checks rest on. Parsing demands canonical bytes and the exact member set, fills a record and
 * validates it; serialising validates first, so both directions pass through the same rules. Path
 * work starts at one splitter that separates the root from the components; the normaliser rebuilds
 * a path from that, and the comparison form lowers and trims the result. Nothing here asks the
 * file system, so a path is judged by its text alone. Broken rules surface as
 * WindowsProtectedHelperLocatorError.
 */
#include "runtime/endpoint_record.h"

#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "runtime/utf16.h"

#include <limits>
#include <vector>

#ifdef _WIN32
#include <cwctype>
#endif

namespace vornel::helper {

using runtime::internal::isPackageIdentifier;
using runtime::internal::isSha256Hex;
using runtime::internal::JsonValue;

namespace {

// Being [[noreturn]], it lets a caller dereference an optional right after the failed-case check,
// with no else branch.
[[noreturn]] void refuse(const char *message)
{
    throw WindowsProtectedHelperLocatorError(message);
}

// Upper limit in code units for either encoding. Sizes are widened to 64 bits before the
// comparison, so a huge length is not cut down to a small one first.
constexpr std::int64_t kMaxConvertedLength = std::numeric_limits<std::int32_t>::max();

// The component views point into the path given to splitPath, so that text must outlive this
// struct; root is an owned copy.
struct SplitPath {
    std::u16string root;     // root name and root directory, separators made "\"
    bool rooted = false;     // a root directory follows the root name
    std::vector<std::u16string_view> components;
    bool trailingSeparator = false;
};

// Length of the root name: "C:", "\\?\C:", "\\?\UNC\server\share",
// "\\server\share" (either separator), or 0 for none.
std::size_t rootNameLength(std::u16string_view path)
{
    auto isLetter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    auto skipComponent = [&](std::size_t from) {
        while (from < path.size() && !isPathSeparator(path[from]))
            ++from;
        return from;
    };
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == u':')
        return 2;
    if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
        if (path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') && isPathSeparator(path[3])) {
            // A device prefix: a drive, "UNC\server\share" or a device name.
            const std::u16string_view rest = path.substr(4);
            // The prefix counts towards the length: in "\\?\C:\x" the root name is the 6 units
            // "\\?\C:".
            if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == u':')
                return 6;
            if (rest.size() >= 4 && (rest[0] == u'U' || rest[0] == u'u') && (rest[1] == u'N' || rest[1] == u'n')
                && (rest[2] == u'C' || rest[2] == u'c') && isPathSeparator(rest[3])) {
                // The server name starts at index 8, after "\\?\UNC\". For "\\?\UNC\srv\share\x"
                // it ends at 11 and the share at 17, which is returned; with no share the length
                // stops after the server.
                std::size_t end = skipComponent(8);
                if (end < path.size())
                    end = skipComponent(end + 1);
                return end;
            }
            return skipComponent(4);
        }
        // "\\server\share"
        std::size_t start = 2;
        while (start < path.size() && isPathSeparator(path[start]))
            ++start;
        std::size_t end = skipComponent(start);
        // The share belongs to the root name, so a later ".." cannot remove it: "\\srv\share\x"
        // gives 11.
        if (end < path.size())
            end = skipComponent(end + 1);
        return end;
    }
    return 0;
}

SplitPath splitPath(std::u16string_view path)
{
    SplitPath split;
    const std::size_t rootName = rootNameLength(path);
    for (std::size_t i = 0; i < rootName; ++i)
        split.root.push_back(isPathSeparator(path[i]) ? u'\\' : path[i]);
    std::size_t at = rootName;
    // A run of separators after the root name becomes a single "\" in root, so "C:\\\a" and "C:\a"
    // split alike.
    if (at < path.size() && isPathSeparator(path[at])) {
        split.rooted = true;
        split.root.push_back(u'\\');
        while (at < path.size() && isPathSeparator(path[at]))
            ++at;
    }
    while (at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !isPathSeparator(path[end]))
            ++end;
        split.components.push_back(path.substr(at, end - at));
        if (end < path.size()) {
            while (end < path.size() && isPathSeparator(path[end]))
                ++end;
            // Set again after each component that separators follow, so only a run reaching the
            // end of the path leaves it true. For "C:\" there is no component and it stays false.
            split.trailingSeparator = end == path.size();
        }
        at = end;
    }
    return split;
}

std::string pathToUtf8(std::u16string_view path)
{
    if (path.empty() || static_cast<std::int64_t>(path.size()) > kMaxConvertedLength)
        refuse("protected helper locator path is invalid");
    auto utf8 = utf16ToUtf8(path);
    if (!utf8)
        refuse("protected helper locator path is invalid");
    return *utf8;
}

std::u16string pathFromUtf8(const std::string &utf8)
{
    if (utf8.empty() || static_cast<std::int64_t>(utf8.size()) > kMaxConvertedLength)
        refuse("protected helper locator UTF-8 is invalid");
    auto path = utf8ToUtf16(utf8);
    if (!path)
        refuse("protected helper locator UTF-8 is invalid");
    return *path;
}

} // namespace

// Uses kept as a stack: "C:\a\.\b\..\c" pushes a, skips ".", pushes b, pops it for "..", then
// pushes c, giving "C:\a\c".
std::u16string lexicallyNormalPath(std::u16string_view path)
{
    const SplitPath split = splitPath(path);
    std::vector<std::u16string_view> kept;
    for (const auto component : split.components) {
        if (component == u".")
            continue;
        if (component == u"..") {
            // A kept ".." cannot be cancelled by another one, so a relative path collects them:
            // "..\a\..\..\b" becomes "..\..\b". Under a root directory a surplus ".." is dropped
            // instead.
            if (!kept.empty() && kept.back() != u"..")
                kept.pop_back();
            else if (!split.rooted)
                kept.push_back(component);
            continue;
        }
        kept.push_back(component);
    }
    std::u16string out = split.root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out.push_back(u'\\');
        out.append(kept[i]);
    }
    const bool lastWasDirectoryMark = !split.components.empty()
        && (split.components.back() == u"." || split.components.back() == u"..");
    // A final "." or ".." leaves a separator behind, as a written one does: "C:\a\b\.." becomes
    // "C:\a\". With nothing kept, no separator is added to the root.
    if (!kept.empty() && (split.trailingSeparator || lastWasDirectoryMark))
        out.push_back(u'\\');
    // "a\.." cancels out to nothing; "." keeps that result distinct from the empty path, which
    // stays empty.
    if (out.empty() && !path.empty())
        out = u".";
    return out;
}

bool isLexicallyNormalPath(std::u16string_view path)
{
    const std::u16string normal = lexicallyNormalPath(path);
    // Must precede the loop, which indexes both strings by the length of path. "C:\a\..\b" already
    // fails here, with 9 units against the 4 of "C:\b".
    if (normal.size() != path.size())
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t a = isPathSeparator(path[i]) ? u'\\' : path[i];
        if (a != normal[i])
            return false;
    }
    return true;
}

bool isAbsoluteWindowsPath(std::u16string_view path)
{
    if (path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))
        && path[1] == u':' && isPathSeparator(path[2]))
        return true;
    // "C:x" and "\x" match neither form and are refused, as is a path that starts with three
    // separators.
    return path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && !isPathSeparator(path[2]);
}

std::u16string parentPathOf(std::u16string_view path)
{
    std::size_t end = path.size();
    while (end > 0 && !isPathSeparator(path[end - 1]))
        --end;
    const std::size_t rootName = rootNameLength(path);
    // For "C:\a\b" end is 5, just past the last separator, and cut drops to 4, giving "C:\a". For
    // "C:\x" cut would fall to 2 and leave "C:", which is no longer absolute, so the step below
    // puts it back to 3.
    std::size_t cut = end;
    while (cut > 0 && isPathSeparator(path[cut - 1]))
        --cut;
    // Keep the separator of a root directory ("C:\x" -> "C:\").
    if (cut <= rootName && end > rootName)
        cut = rootName + 1;
    return std::u16string(path.substr(0, cut));
}

std::u16string fileNameOf(std::u16string_view path)
{
    std::size_t start = path.size();
    while (start > 0 && !isPathSeparator(path[start - 1]))
        --start;
    return std::u16string(path.substr(start));
}

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLowerPathUnit(a[i]) != asciiLowerPathUnit(b[i]))
            return false;
    return true;
}

char16_t asciiLowerPathUnit(char16_t unit) noexcept
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

char16_t lowerPathUnit(char16_t unit) noexcept
{
#ifdef _WIN32
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(unit)));
#else
    return asciiLowerPathUnit(unit);
#endif
}

std::u16string comparablePathForm(std::u16string_view path)
{
    std::u16string out(path);
    // Only the backslash spelling of the prefix matches, because this runs before "/" is replaced.
    if (out.size() >= 4 && out.compare(0, 4, u"\\\\?\\") == 0)
        out.erase(0, 4);
    for (auto &unit : out)
        unit = unit == u'/' ? u'\\' : lowerPathUnit(unit);
    // The limit of three units protects "c:\", while "\\?\C:\Apps\" ends up as "c:\apps".
    while (out.size() > 3 && out.back() == u'\\')
        out.pop_back();
    return out;
}

std::u16string normalizePathForComparison(std::u16string_view path)
{
    // The lexical step has to come first: it turns "//?/C:/x" into "\\?\C:\x", whose prefix the
    // second step can then remove.
    return comparablePathForm(lexicallyNormalPath(path));
}

bool isPathWithinRoot(std::u16string_view path, std::u16string_view root)
{
    const std::u16string comparablePath = comparablePathForm(path);
    const std::u16string comparableRoot = comparablePathForm(root);
    if (comparableRoot.size() >= comparablePath.size())
        return false;
    if (comparablePath.compare(0, comparableRoot.size(), comparableRoot) != 0)
        return false;
    // The separator test stops a sibling with a longer name from matching: "c:\apps" is a prefix
    // of "c:\apps2\x", but the next unit is "2". The size check above keeps this index in range.
    return comparablePath[comparableRoot.size()] == u'\\';
}

void ProtectedHelperEndpointRecord::validate() const
{
    const auto invalid = [] { refuse("protected helper endpoint record is invalid"); };
    if (schemaVersion != 1)
        invalid();
    if (!isPackageIdentifier(policyId) || !isPackageIdentifier(packageId) || !isPackageIdentifier(helperServiceId))
        invalid();
    if (!isSha256Hex(helperSha256) || !isSha256Hex(policySha256))
        invalid();
    if (!isAbsoluteWindowsPath(helperPath) || !isLexicallyNormalPath(helperPath))
        invalid();
    if (!isAbsoluteWindowsPath(policyPath) || !isLexicallyNormalPath(policyPath))
        invalid();
    // Both files must lie in one directory. The parents are compared in normalised form, so
    // "C:\Apps\V" and "c:/apps/v" count as the same.
    if (normalizePathForComparison(parentPathOf(helperPath)) != normalizePathForComparison(parentPathOf(policyPath)))
        invalid();
    // A path ending in a separator can pass the lexical check, but its file name is empty and it
    // is refused here.
    if (!equalsIgnoringAsciiCase(fileNameOf(helperPath), kHelperExecutableFileName)
        || !equalsIgnoringAsciiCase(fileNameOf(policyPath), kHelperPolicyFileName))
        invalid();
}

bool ProtectedHelperEndpointRecord::equals(const ProtectedHelperEndpointRecord &other) const
{
    // Digests are compared with case, paths without. A new field has to be added here as well as
    // in serialize, parse and its member list, or two differing records would count as equal.
    return schemaVersion == other.schemaVersion && policyId == other.policyId && packageId == other.packageId
        && helperServiceId == other.helperServiceId && helperSha256 == other.helperSha256
        && policySha256 == other.policySha256
        && normalizePathForComparison(helperPath) == normalizePathForComparison(other.helperPath)
        && normalizePathForComparison(policyPath) == normalizePathForComparison(other.policyPath);
}

std::string ProtectedHelperEndpointRecord::serialize() const
{
    // Validating first means a record that parse would refuse by these rules is never written out.
    validate();
    JsonValue::Object members;
    members.emplace("helperPath", JsonValue::fromString(pathToUtf8(helperPath)));
    members.emplace("helperServiceId", JsonValue::fromString(helperServiceId));
    members.emplace("helperSha256", JsonValue::fromString(helperSha256));
    members.emplace("packageId", JsonValue::fromString(packageId));
    members.emplace("policyId", JsonValue::fromString(policyId));
    members.emplace("policyPath", JsonValue::fromString(pathToUtf8(policyPath)));
    members.emplace("policySha256", JsonValue::fromString(policySha256));
    members.emplace("schemaVersion", JsonValue::fromInteger(schemaVersion));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

ProtectedHelperEndpointRecord ProtectedHelperEndpointRecord::parse(std::string_view bytes)
{
    try {
        const JsonValue value = JsonValue::parse(bytes);
        // Writing the parsed value again must reproduce the input exactly, so a record has a
        // single accepted spelling and its bytes can be compared directly.
        if (JsonValue::serialize(value) != bytes)
            refuse("protected helper endpoint record is not canonical JSON");
        if (!runtime::internal::hasExactMembers(value, {"helperPath", "helperServiceId", "helperSha256", "packageId",
                                                        "policyId", "policyPath", "policySha256", "schemaVersion"}))
            refuse("protected helper endpoint fields changed");
        ProtectedHelperEndpointRecord record;
        record.schemaVersion = value.at("schemaVersion").asInteger();
        record.policyId = value.at("policyId").asString();
        record.packageId = value.at("packageId").asString();
        record.helperServiceId = value.at("helperServiceId").asString();
        record.helperSha256 = value.at("helperSha256").asString();
        record.policySha256 = value.at("policySha256").asString();
        record.helperPath = pathFromUtf8(value.at("helperPath").asString());
        record.policyPath = pathFromUtf8(value.at("policyPath").asString());
        // The fields are filled without checks of their own beyond type and UTF-8 conversion; the
        // record may leave this function only after this call.
        record.validate();
        return record;
    } catch (const WindowsProtectedHelperLocatorError &) {
        // This handler must stay ahead of the general one: the error derives from std::exception,
        // and its specific message would otherwise be replaced by the generic one below.
        throw;
    } catch (const std::exception &) {
        refuse("protected helper endpoint record is invalid");
    }
}

} // namespace vornel::helper
