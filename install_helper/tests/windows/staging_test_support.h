#pragma once

// Shared pieces of the staging tests: the security read-back Wine cannot
// give (it keeps no descriptor, so the fake answers with what the restage
// set, unless a test overrides one object), name lookups of open handles,
// and a fault injector that stops or acts at chosen checkpoints.

#include "tests/windows/file_test_support.h"
#include "windows/staging/restage_area.h"

#include <windows.h>
#include <sddl.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vornel::windows::test {

inline std::wstring finalName(HANDLE handle)
{
    wchar_t buffer[32768];
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, 0);
    std::wstring path(buffer, n < 32768 ? n : 0);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

inline std::vector<unsigned char> descriptorBytes(const std::wstring &sddl)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG length = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, &length))
        return {};
    std::vector<unsigned char> bytes(static_cast<unsigned char *>(raw), static_cast<unsigned char *>(raw) + length);
    LocalFree(raw);
    return bytes;
}

// Answers every read-back with the descriptor the restage of the given mode
// creates objects with; objects whose final name is listed answer with their
// own SDDL instead.
struct FakeSecurity {
    bool portable = false;
    HANDLE caller = nullptr;
    std::map<std::wstring, std::wstring> overrides;
    int reads = 0;

    void install(RestageSeams &seams)
    {
        seams.readSecurityDescriptor = [this](HANDLE handle, std::vector<unsigned char> &out) -> DWORD {
            ++reads;
            const auto found = overrides.find(finalName(handle));
            out = descriptorBytes(found != overrides.end() ? found->second
                                                           : restageSecurityDescriptorText(portable, caller));
            return out.empty() ? ERROR_INVALID_SECURITY_DESCR : ERROR_SUCCESS;
        };
    }
};

// Stops (throws) at the listed checkpoints, runs an action at others, and
// records every checkpoint it saw.
class ScriptedInjector final : public WindowsTransactionFaultInjector {
public:
    struct Stop {};
    std::set<int> stopAt;
    std::map<int, std::function<void()>> actions;
    std::vector<int> seen;

    void inject(std::uint8_t checkpoint) override
    {
        seen.push_back(checkpoint);
        const auto action = actions.find(checkpoint);
        if (action != actions.end())
            action->second();
        if (stopAt.count(checkpoint))
            throw Stop{};
    }
};

// Names directly inside a directory, through the ordinary path API.
inline std::set<std::wstring> namesIn(const std::wstring &directory)
{
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.insert(name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return names;
}

template <typename Body>
std::string errorText(Body &&body)
{
    try {
        body();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

} // namespace vornel::windows::test
