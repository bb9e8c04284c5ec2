/*
 * Turns the raw name of a ZIP entry into one checked form from which collisions can be detected. A
 * name is split at "/", each component is converted to UTF-16 and tested, and the joined result is
 * case-folded into the key that the inventory looks up. Parent paths are rebuilt from components
 * that were already checked, and must yield the same key as a direct conversion would. Bad input
 * is refused by throwing, not repaired.
 */
#include "runtime/zip_path.h"

#include "runtime/archive_restage_error.h"
#include "runtime/utf16.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <limits>

namespace vornel::runtime::internal {

namespace {

constexpr std::size_t kMaxNameBytes = 32767;
// Counted in UTF-16 units, not characters: one outside the Basic Multilingual Plane takes two.
constexpr std::size_t kMaxComponentUnits = 255;
constexpr std::size_t kMaxComponents = 256;
constexpr std::size_t kMaxConvertible = 2147483647;

[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char16_t asciiUpper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}

bool isForbiddenComponentUnit(char16_t c)
{
    if (c < 0x20)
        return true;
    switch (c) {
    case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        return true;
    default:
        return false;
    }
}

std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b)
{
    // Compares against the room left before adding, since the unsigned sum itself would wrap
    // silently and make a huge path look cheap.
    if (b > std::numeric_limits<std::uint64_t>::max() - a)
        refuse("ZIP path storage size overflow");
    return a + b;
}

std::uint64_t checkedTimes2(std::uint64_t a)
{
    return checkedAdd(a, a);
}

// Puts the separator between pieces only, so {"a", "b"} with '/' gives "a/b". The count must not
// exceed the number of pieces, which is not checked here.
template <typename Piece, typename Char>
std::basic_string<Char> join(const std::vector<Piece> &pieces, std::size_t count, Char separator)
{
    std::basic_string<Char> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out.push_back(separator);
        out += pieces[i];
    }
    return out;
}

} // namespace

std::u16string zipUtf8ToWide(std::string_view utf8)
{
    if (utf8.empty() || utf8.size() > kMaxConvertible)
        refuse("ZIP path is not bounded UTF-8");
    auto wide = utf8ToUtf16(utf8);
    if (!wide || wide->empty())
        refuse("ZIP path is not valid UTF-8");
    // Dereferencing a named optional gives an lvalue, so without the move the string would be
    // copied.
    return std::move(*wide);
}

std::string windowsWideToUtf8(std::u16string_view wide)
{
    if (wide.empty() || wide.size() > kMaxConvertible)
        refuse("Windows path is not bounded UTF-16");
    auto utf8 = utf16ToUtf8(wide);
    if (!utf8 || utf8->empty())
        refuse("Windows path is not valid UTF-16");
    return std::move(*utf8);
}

std::u16string foldWindowsCase(std::u16string_view text)
{
#ifdef _WIN32
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        refuse("Windows case-folding failed");
    const auto *source = reinterpret_cast<const wchar_t *>(text.data());
    const int length = static_cast<int>(text.size());
    // The first call only asks for the length in UTF-16 units, the second fills a buffer of that
    // size. Because the source length is passed explicitly, no terminator is counted. Empty text
    // skips the call and ends in the refusal below.
    const int size = text.empty() ? 0 : LCMapStringEx(L"", LCMAP_LOWERCASE, source, length, nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0)
        refuse("Windows case-folding failed");
    std::u16string folded(static_cast<std::size_t>(size), u'\0');
    const int mapped = LCMapStringEx(L"", LCMAP_LOWERCASE, source, length, reinterpret_cast<wchar_t *>(folded.data()),
                                     size, nullptr, nullptr, 0);
    if (mapped != size)
        refuse("Windows case-folding changed");
    return folded;
#else
    // Refuses empty text as the Windows branch does, so callers meet the same rule in both builds.
    if (text.empty())
        refuse("Windows case-folding failed");
    std::u16string folded(text);
    for (char16_t &c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    }
    return folded;
#endif
}

bool isReservedWindowsName(std::u16string_view component)
{
    // Windows reserves device names with an extension too, so only the part before the first dot
    // counts: "nul.tar.gz" gives "NUL" and is reserved.
    const std::size_t dot = component.find(u'.');
    const std::u16string_view stemView = dot == std::u16string_view::npos ? component : component.substr(0, dot);
    // Only ASCII letters can upper-case onto the letters of these names, and
    // none of the two non-ASCII letters that do (U+0131, U+017F) occurs in one.
    std::u16string stem;
    for (const char16_t c : stemView)
        stem.push_back(asciiUpper(c));
    if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL" || stem == u"CLOCK$")
        return true;
    // Exactly four units, the last a digit from 1 to 9: "com1.txt" matches, while "COM10" has five
    // and does not.
    if (stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0)
        && stem[3] >= u'1' && stem[3] <= u'9')
        return true;
    return false;
}

bool isRootControlPlaneName(std::u16string_view component)
{
    // Compared with lower-cased text, so these must be written in lower case; a capital letter
    // here would never match.
    static const std::array<std::u16string, 3> kNames = {u".vornel_artifact.zip", u".vornel_release_manifest.json",
                                                         u".vornel_stage_provenance.json"};
    // Must precede the folding, which throws on empty text.
    if (component.empty())
        return false;
    const std::u16string folded = foldWindowsCase(component);
    for (const auto &name : kNames) {
        if (folded == name)
            return true;
    }
    return false;
}

CanonicalZipPath canonicalizeZipPath(std::string_view name, bool isDirectory, bool rejectRootControlPlaneNames)
{
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' || name.front() == '\\'
        || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos
        || name.find('\0') != std::string_view::npos || (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':'))
        refuse("ZIP absolute, drive, UNC, ADS, or malformed path rejected");

    std::string_view body = name;
    if (isDirectory) {
        // A directory needs exactly one trailing slash. One marked only by its DOS attribute, with
        // a name such as "a", is refused here, as is "a//".
        if (body.back() != '/' || (body.size() > 1 && body[body.size() - 2] == '/'))
            refuse("ZIP directory path is not canonical");
        // Without the slash, a directory "a/" and a file "a" get the same folded key, which is how
        // the inventory notices that they collide.
        body.remove_suffix(1);
    } else if (body.back() == '/') {
        refuse("ZIP file path has a directory suffix");
    }
    if (body.empty())
        refuse("ZIP root entry rejected");

    CanonicalZipPath path;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = body.find('/', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view component = body.substr(start, end - start);
        // Dot segments are refused, not resolved. An empty component comes from a doubled slash:
        // in "a//b" the second search starts and ends at 2.
        if (component.empty() || component == "." || component == "..")
            refuse("ZIP traversal or non-canonical segment rejected");
        std::u16string wide = zipUtf8ToWide(component);
        // Win32 path handling drops trailing dots and spaces, so "a." could land on the file "a"
        // although their folded keys differ.
        bool invalid = wide.size() < 1 || wide.size() > kMaxComponentUnits || wide.back() == u'.'
            || wide.back() == u' ' || isReservedWindowsName(wide);
        for (const char16_t c : wide)
            invalid = invalid || isForbiddenComponentUnit(c);
        if (invalid)
            refuse("ZIP reserved, device, trailing, or invalid segment rejected");
        path.components.push_back(std::move(wide));
        if (end == body.size())
            break;
        start = end + 1;
    }
    if (path.components.empty() || path.components.size() > kMaxComponents)
        refuse("ZIP path depth rejected");

    path.widePath = join(path.components, path.components.size(), u'\\');
    path.utf8Path.assign(body);
    // Applies to top-level names only: ".Vornel_Artifact.ZIP" is refused, the same name inside a
    // folder is not. Passing false lets them through.
    if (rejectRootControlPlaneNames && path.components.size() == 1 && isRootControlPlaneName(path.components.front()))
        refuse("ZIP root control-plane name rejected");
    path.foldedKey = windowsWideToUtf8(foldWindowsCase(path.widePath));
    return path;
}

std::uint64_t zipPathStorageCost(const CanonicalZipPath &path)
{
    // A fixed charge per path and per component, plus string bytes, with two for each UTF-16 unit.
    // For "a/b": 120 + 3 + 6 + 3, and 32 + 2 for each of two components, makes 200.
    std::uint64_t cost = 120;
    cost = checkedAdd(cost, path.utf8Path.size());
    cost = checkedAdd(cost, checkedTimes2(path.widePath.size()));
    cost = checkedAdd(cost, path.foldedKey.size());
    for (const auto &component : path.components)
        cost = checkedAdd(cost, checkedAdd(32, checkedTimes2(component.size())));
    return cost;
}

CanonicalZipPath zipPathPrefix(const CanonicalZipPath &path, std::size_t count)
{
    if (count == 0 || count > path.components.size())
        refuse("ZIP path depth rejected");
    CanonicalZipPath prefix;
    prefix.components.assign(path.components.begin(), path.components.begin() + static_cast<std::ptrdiff_t>(count));
    prefix.widePath = join(prefix.components, count, u'\\');
    std::vector<std::string> utf8Components;
    utf8Components.reserve(count);
    for (const auto &component : prefix.components)
        utf8Components.push_back(windowsWideToUtf8(component));
    prefix.utf8Path = join(utf8Components, count, '/');
    // Folded the same way as in canonicalizeZipPath, so the parent of "a/b" and an explicit entry
    // "a/" both get the key "a" and meet in the directory map.
    prefix.foldedKey = windowsWideToUtf8(foldWindowsCase(prefix.widePath));
    return prefix;
}

} // namespace vornel::runtime::internal
