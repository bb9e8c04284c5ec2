#pragma once

// The test-signed programs the build leaves beside the tests: signed by
// "Vornel Test Publisher", signed by "Vornel Other Publisher", altered after
// signing, and unsigned.

#include "tests/windows/staging_test_support.h"
#include "windows/front/helper_trust.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace vornel::windows::test {

inline constexpr wchar_t kTestPublisher[] = L"Vornel Test Publisher";
inline constexpr wchar_t kOtherPublisher[] = L"Vornel Other Publisher";

// The Unix build path as Wine's Z: drive shows it.
inline std::wstring unixPathForWine(const char *unixPath)
{
    std::wstring path = L"Z:";
    for (const char *p = unixPath; *p; ++p)
        path.push_back(*p == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(*p)));
    return path;
}

inline std::wstring trustProbe(const wchar_t *name)
{
    return unixPathForWine(VORNEL_TRUST_PROBES) + L"\\" + name;
}

// Copies a probe into dir under name; returns the copy's path.
inline std::wstring copyProbe(const TempDirectory &dir, const wchar_t *probe, std::u16string_view name)
{
    const std::wstring target = dir.pathOf(name);
    std::filesystem::copy_file(std::filesystem::path(trustProbe(probe)), std::filesystem::path(target),
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

} // namespace vornel::windows::test
