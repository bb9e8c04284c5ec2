#pragma once

// The per-user transaction store of portable installations: folders under
// the user's local application data, one index folder per sealed policy, the
// record and resolver claim of each transaction as durable .json/.next file
// pairs, and the immutable locator that binds a transaction to its policy and
// stable recovery host. Failures raise WindowsPortableTransactionStoreError
// ("portable transaction index: ..."); those of the exact-user storage and the
// handle-relative primitives pass through with their own types.

#include "runtime/helper_policy.h"
#include "runtime/portable_recovery_endpoint.h"
#include "runtime/portable_store_rules.h"
#include "windows/front/helper_trust.h"
#include "windows/portable/portable_user_storage.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vornel::helper {

// Checkpoints: 0 after createRecord made the transaction folder; 1 after
// the next member was created, 2 after its bytes were flushed, 3 after it was
// renamed over the current name.
class WindowsPortableTransactionStoreFaultInjector {
public:
    virtual ~WindowsPortableTransactionStoreFaultInjector() = default;
    virtual void inject(std::int32_t checkpoint) = 0;
};

class NoWindowsPortableTransactionStoreFaultInjector final : public WindowsPortableTransactionStoreFaultInjector {
public:
    void inject(std::int32_t) override {}
};

struct PairMember {
    PairMemberState state = PairMemberState::absent;
    windows::UniqueHandle handle;
    std::string bytes;
};

PairMember readPairMember(HANDLE folder, std::u16string_view name, std::size_t limit, PSID user, bool next,
                          const PairValidator &validator, const RestageSeams &seams = {});
std::optional<std::string> resolvePair(HANDLE folder, std::u16string_view currentName, std::u16string_view nextName,
                                       std::size_t limit, PSID user, const PairValidator &validator,
                                       const PairDecision &decision, const RestageSeams &seams = {});
void writePair(HANDLE folder, std::u16string_view currentName, std::u16string_view nextName, std::string_view bytes,
               std::size_t limit, const UserSid &user, const PairValidator &validator, const PairDecision &decision,
               WindowsPortableTransactionStoreFaultInjector &faults, const RestageSeams &seams = {});

enum class IndexComponentDisposition : std::uint8_t { openExisting = 1, createNew = 2, openOrCreate = 3 };

windows::UniqueHandle openIndexComponent(HANDLE parent, std::u16string_view name, IndexComponentDisposition disposition,
                                         const UserSid &user, bool writable, const RestageSeams &seams = {});

// The helper process's own token user.
UserSid currentProcessStoreUser();
// The store's SHA-256 (CNG) with its texts.
std::string portableStoreSha256Hex(std::string_view bytes);
std::string computeIndexBindingSha256(const runtime::internal::HelperPolicy &policy);

// Where the store finds the local application data folder; tests point it
// elsewhere and steer the descriptor read-back.
struct PortableStoreSeams {
    RestageSeams files;
    std::optional<std::wstring> localAppData;
};

class WindowsPortableTransactionStore {
public:
    WindowsPortableTransactionStore(const runtime::internal::HelperPolicy &policy, HANDLE callerProcess, bool create,
                                    WindowsPortableTransactionStoreFaultInjector *faults = nullptr,
                                    PortableStoreSeams seams = {});
    ~WindowsPortableTransactionStore();
    WindowsPortableTransactionStore(const WindowsPortableTransactionStore &) = delete;
    WindowsPortableTransactionStore &operator=(const WindowsPortableTransactionStore &) = delete;

    void createRecord(const std::string &transactionId, const std::string &bytes);
    void writeRecord(const std::string &transactionId, const std::string &bytes);
    std::optional<std::string> readRecord(const std::string &transactionId);
    std::optional<std::string> readResolverClaim(const std::string &transactionId);
    void writeResolverClaim(const std::string &transactionId, const std::string &bytes);

    windows::UniqueHandle openTransactionDirectory(const std::string &transactionId,
                                                   IndexComponentDisposition disposition);
    bool hasIndex() const noexcept { return m_index.valid(); }

private:
    PairValidator recordValidator(const std::string &transactionId) const;
    PairDecision recordDecision(const std::string &transactionId) const;

    runtime::internal::HelperPolicy m_policy;
    UserSid m_user;
    windows::UniqueHandle m_root;
    windows::UniqueHandle m_index;
    NoWindowsPortableTransactionStoreFaultInjector m_defaultFaults;
    WindowsPortableTransactionStoreFaultInjector *m_faults;
    PortableStoreSeams m_seams;
};

// Creates the transaction's locator, or proves the existing one is exactly
// the one this session writes.
void openLocator(const std::string &transactionId, const runtime::internal::HelperPolicy &policy,
                 const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess,
                 const PortableStoreSeams &seams = {});

enum class PortableRecoveryCallerClass : std::uint8_t { sealedApplication = 0, frozenGeneration = 1, rejected = 2 };

// Whether the process asking a portable recovery host to recover is the
// transaction's own application: the sealed one, or the generation the
// journal froze. Every failure inside gives rejected.
PortableRecoveryCallerClass classifyPortableRecoveryCaller(const runtime::internal::HelperPolicy &policy,
                                                           const std::string &transactionId,
                                                           std::string_view recordBytes,
                                                           const HelperExecutableIdentity &identity,
                                                           const std::wstring &callerPath,
                                                           bool sameRetainedFile) noexcept;

} // namespace vornel::helper
