/*
 * The installed lambda asks a handle for its kind and final name, picks the SDDL text and hands it
 * back in binary form. It keeps a pointer to this object, which must stay in place while the seams
 * are in use. Overrides are looked up at each read, so a test can add them after install.
 */
#pragma once

// Wine keeps no descriptor given at creation: this read-back answers with
// the exact-user form of the current user for the object's kind, unless the
// object's final name has been given another descriptor.

#include "windows/portable/portable_transaction_store.h"

#include <windows.h>
#include <sddl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vornel::helper::test {

struct ExactUserFakeSecurity {
    std::wstring user = currentProcessStoreUser().text;
    std::map<std::wstring, std::wstring> overrides;

    static std::wstring finalNameOf(HANDLE handle)
    {
        std::wstring path(32768, L'\0');
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), 32768, 0);
        // A failed call (0) or a path that does not fit (32768 or more) leaves the name empty.
        path.resize(n < 32768 ? n : 0);
        const std::size_t slash = path.find_last_of(L"\\/");
        return slash == std::wstring::npos ? path : path.substr(slash + 1);
    }

    void install(RestageSeams &seams)
    {
        seams.readSecurityDescriptor = [this](HANDLE handle, std::vector<unsigned char> &out) -> DWORD {
            BY_HANDLE_FILE_INFORMATION info{};
            // A handle whose information cannot be read is treated as a file.
            const bool directory = GetFileInformationByHandle(handle, &info)
                && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const auto found = overrides.find(finalNameOf(handle));
            const std::wstring sddl = found != overrides.end() ? found->second : buildExactUserSddl(user, directory);
            PSECURITY_DESCRIPTOR raw = nullptr;
            ULONG length = 0;
            out.clear();
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, &length))
                return ERROR_INVALID_SECURITY_DESCR;
            out.assign(static_cast<unsigned char *>(raw), static_cast<unsigned char *>(raw) + length);
            LocalFree(raw);
            return ERROR_SUCCESS;
        };
    }
};

} // namespace vornel::helper::test
