#pragma once

// The stable per-user recovery host: the running process's user identity,
// the proven copy of helper and policy under the user's local application
// data that a portable session prepares before it authorises anything, and
// the context a recovery host builds when it runs from that copy. Failures
// raise WindowsPortableRecoveryHostError unless another type is named.

#include "runtime/helper_policy.h"
#include "runtime/portable_recovery_endpoint.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/helper_trust.h"
#include "windows/portable/portable_transaction_store.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornel::helper {

struct ProcessUserIdentity {
    std::vector<unsigned char> sid;
    std::wstring sidString;
    bool elevated = false;
    bool localSystem = false;
};

ProcessUserIdentity currentProcessUserIdentity();
std::vector<unsigned char> tokenUserSidOfProcess(HANDLE process);
void requireExactNonElevatedUser(const std::wstring &sid, const std::wstring &expectedSid, bool elevated,
                                 bool localSystem);
std::vector<unsigned char> sidFromString(const std::wstring &sid);
bool isLocalSystemSid(PSID sid);

std::string readBoundedFile(HANDLE handle, std::size_t limit);
// The final path without the "\\?\" prefix of a drive path.
std::wstring finalPathOfHandle(HANDLE handle);
std::string sha256HexOfHandle(HANDLE handle);
std::string readPortablePolicyFile(const std::wstring &path, std::wstring *finalPath = nullptr,
                                   const windows::FileSystemSeams &seams = {});
runtime::internal::HelperPolicy parseStablePolicy(std::string_view bytes, std::string_view helperSha256);

inline constexpr std::size_t kPortablePolicyLimit = 262144;

// What the recovery host's steps use of the system that tests steer: the
// descriptor read-back and the local application data folder (the store's
// seams) and the event reporter.
struct PortableRecoveryHostSeams {
    PortableStoreSeams storage;
    HelperEventReporter report;
    // The running executable's path (the module file name when empty).
    std::wstring executablePath;
};

struct PortableRecoveryHostContext {
    runtime::internal::HelperPolicy policy;
    HelperExecutableIdentity helperIdentity;
    PortableRecoveryHostEndpoint endpoint;
};

struct StableDirectoryHandles {
    windows::UniqueHandle first;
    windows::UniqueHandle binding;
    windows::UniqueHandle leaf;
};

PortableRecoveryHostEndpoint preparePortableRecoveryHost(const runtime::internal::HelperPolicy &policy,
                                                         const HelperExecutableIdentity &helperIdentity,
                                                         HANDLE callerProcess,
                                                         const PortableRecoveryHostSeams &seams = {});
PortableRecoveryHostContext buildPortableRecoveryHostContext(const PortableRecoveryHostSeams &seams = {});
void requireHostPolicyMatches(const runtime::internal::HelperPolicy &transactionPolicy,
                              const PortableRecoveryHostSeams &seams = {});

StableDirectoryHandles openStableDirectories(HANDLE storageRoot, const PortableRecoveryHostEndpoint &endpoint,
                                             const UserSid &user, bool create, bool *leafExisted,
                                             const PortableRecoveryHostSeams &seams);
windows::UniqueHandle openOrCreateStableDirectory(HANDLE parent, std::u16string_view name, const UserSid &user,
                                                  bool create, const RestageSeams &seams);
windows::UniqueHandle openStableFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access,
                                     const RestageSeams &seams);
windows::UniqueHandle openOrCreateStableFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access,
                                             const UserSid &user, bool &created, const RestageSeams &seams);
void writeStablePolicyCopy(HANDLE leaf, const UserSid &user, std::string_view policyBytes, const RestageSeams &seams);
void writeStableHelperCopy(HANDLE leaf, const PortableRecoveryHostEndpoint &endpoint, const UserSid &user,
                           const runtime::internal::HelperPolicy &policy, const HelperExecutableIdentity &source,
                           const RestageSeams &seams);
void copyHelperContent(HANDLE destination, const HelperExecutableIdentity &source);
void verifyRetainedHelperHandle(const HelperExecutableIdentity &identity, const windows::FileIdentity &file,
                                const std::string &sha256, const std::wstring &finalPath);

} // namespace vornel::helper
