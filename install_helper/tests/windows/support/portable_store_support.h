#pragma once

// A per-user store rooted in a test directory. Wine keeps no descriptor given
// at creation, so the descriptor read-back answers with the exact-user form
// of the current user for the object's kind, unless a test has given that
// final name another descriptor.

#include "tests/windows/file_test_support.h"
#include "tests/windows/staging_test_support.h"
#include "windows/portable_transaction_store.h"

#include <map>
#include <memory>
#include <string>

namespace vornel::helper::test {

struct ExactUserFakeSecurity {
    std::wstring user = currentProcessStoreUser().text;
    std::map<std::wstring, std::wstring> overrides;

    void install(windows::RestageSeams &seams)
    {
        seams.readSecurityDescriptor = [this](HANDLE handle, std::vector<unsigned char> &out) -> DWORD {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool directory = GetFileInformationByHandle(handle, &info)
                && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const auto found = overrides.find(windows::test::finalName(handle));
            out = windows::test::descriptorBytes(found != overrides.end() ? found->second
                                                                         : buildExactUserSddl(user, directory));
            return out.empty() ? ERROR_INVALID_SECURITY_DESCR : ERROR_SUCCESS;
        };
    }
};

struct PortableStoreFixture {
    windows::test::TempDirectory appData;
    ExactUserFakeSecurity security;
    PortableStoreSeams seams;

    PortableStoreFixture()
    {
        seams.localAppData = appData.path();
        security.install(seams.files);
    }

    std::unique_ptr<WindowsPortableTransactionStore>
    open(const runtime::internal::HelperPolicy &policy, bool create,
         WindowsPortableTransactionStoreFaultInjector *faults = nullptr)
    {
        return std::make_unique<WindowsPortableTransactionStore>(policy, nullptr, create, faults, seams);
    }
    std::wstring transactionFolder(const runtime::internal::HelperPolicy &policy, const std::string &transactionId) const
    {
        const std::string index = computeIndexBindingSha256(policy);
        return appData.path() + L"\\vornel_portable_transactions_v1\\" + std::wstring(index.begin(), index.end())
            + L"\\" + std::wstring(transactionId.begin(), transactionId.end());
    }
};

} // namespace vornel::helper::test
