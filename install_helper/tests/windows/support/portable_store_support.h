/*
 * Points the store under test at a temporary directory instead of the real per-user data folder
 * and routes its file seams through the fake security. Both are set up once in the constructor and
 * passed to the stores that open() creates.
 */
#pragma once

// A per-user store rooted in a test directory, its descriptors read back
// through the exact-user fake.

#include "tests/windows/file_test_support.h"
#include "tests/windows/support/exact_user_fake.h"
#include "windows/portable/portable_transaction_store.h"

#include <map>
#include <memory>
#include <string>

namespace vornel::helper::test {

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
    // Builds the path by hand, without asking a store. The two narrow strings are widened one char
    // at a time, which is right only for ASCII text, so transactionId must be plain ASCII.
    std::wstring transactionFolder(const runtime::internal::HelperPolicy &policy, const std::string &transactionId) const
    {
        const std::string index = computeIndexBindingSha256(policy);
        return appData.path() + L"\\vornel_portable_transactions_v1\\" + std::wstring(index.begin(), index.end())
            + L"\\" + std::wstring(transactionId.begin(), transactionId.end());
    }
};

} // namespace vornel::helper::test
