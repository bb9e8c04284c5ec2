#pragma once

// The rules of the per-user transaction store that need no file system: the
// exact-user DACL rule on values already read back, the crash decision of a
// durable file pair, the portable record and claim validators with their
// forward rules, the transaction locator document and the index binding that
// names a policy's folder. Pure text work, built natively and for Windows.

#include "runtime/helper_policy.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::helper {

// Failures of the exact-user storage; the message carries its prefix.
class WindowsPortableUserStorageError : public std::runtime_error {
public:
    explicit WindowsPortableUserStorageError(std::string_view text)
        : std::runtime_error("portable exact-user storage: " + std::string(text))
    {
    }
};

// Failures of the per-user transaction store, its pairs, records and locators.
class WindowsPortableTransactionStoreError : public std::runtime_error {
public:
    explicit WindowsPortableTransactionStoreError(std::string_view text)
        : std::runtime_error("portable transaction index: " + std::string(text))
    {
    }
};

inline constexpr std::uint32_t kExactUserAccessMask = 0x1F01FF;
inline constexpr std::uint8_t kExactUserDirectoryAceFlags = 3;
inline constexpr std::uint8_t kExactUserFileAceFlags = 0;
inline constexpr std::string_view kLocalSystemSidString = "S-1-5-18";

struct ExactUserAce {
    std::string sid;
    std::uint32_t mask = 0;
    std::uint8_t flags = 0;
    bool allowed = true;
};

// Two SID strings name the same principal: the "S" and any hex authority
// compare without letter case, everything else exactly.
bool sameSidString(std::string_view a, std::string_view b) noexcept;
// Protected, exactly one user ACE and one LocalSystem ACE with this mask and
// these flags, owner and group the user.
void checkExactUserDacl(std::string_view userSid, std::string_view ownerSid, std::string_view groupSid,
                        bool daclProtected, std::uint32_t expectedMask, std::uint8_t expectedFlags,
                        const std::vector<ExactUserAce> &aces);

// ---- durable file pairs ----

enum class PairMemberState : std::uint8_t { absent = 0, valid = 1, empty = 2, invalid = 3, unsafe = 4 };
enum class WindowsPortableValidPairDecision : std::uint8_t { forward = 0, notForward = 1 };

enum class PairAction : std::uint8_t {
    refuse,            // "durable record crash state is unsafe or corrupt"
    none,              // the document does not exist
    current,           // the current member is the answer
    deleteNext,        // delete the leftover next member, the current one answers
    deleteNextNone,    // delete the leftover next member, nothing answers
    promoteIfForward,  // ask the decision, then promote the next member
    promote,           // promote the next member without a decision
};

// The valid-pair table on the two member states.
PairAction decidePairAction(PairMemberState current, PairMemberState next) noexcept;

using PairValidator = std::function<void(std::string_view bytes)>;
using PairDecision = std::function<WindowsPortableValidPairDecision(std::string_view current,
                                                                    std::string_view candidate)>;

inline constexpr std::size_t kPortableLocatorLimit = 131072;
inline constexpr std::size_t kPortableRecordLimit = 1048576;
inline constexpr std::size_t kPortableClaimLimit = 65536;

// ---- records and claims ----

using Sha256HexFunction = std::function<std::string(std::string_view bytes)>;

void validatePortableRecord(const runtime::internal::HelperPolicy &policy, std::string_view transactionId,
                            std::string_view bytes, const Sha256HexFunction &sha256Hex);
WindowsPortableValidPairDecision decidePortableRecordForward(const runtime::internal::HelperPolicy &policy,
                                                             std::string_view transactionId,
                                                             std::string_view current, std::string_view candidate,
                                                             const Sha256HexFunction &sha256Hex);
void validatePortableClaim(std::string_view transactionId, std::string_view bytes);
WindowsPortableValidPairDecision decidePortableClaimForward(std::string_view transactionId, std::string_view current,
                                                            std::string_view candidate);

// ---- locator and index binding ----

struct PortableTransactionLocator {
    std::int64_t schemaVersion = 1;
    std::string transactionId;
    std::string indexBindingSha256;
    std::string policyId;
    std::string packageId;
    std::string helperSha256;
    std::string policySha256;

    // "portable transaction locator authority is invalid" unless its fields
    // follow the rule.
    void requireAuthority() const;
    std::string serialize() const;
    // The only reader: every fault is "portable transaction locator is invalid".
    static PortableTransactionLocator parse(std::string_view bytes);
};

// The pair validator of a transaction's locator.
void validatePortableLocator(std::string_view transactionId, std::string_view bytes);

// The text whose digest names a portable policy's index folder.
std::string portableIndexGenerationText(const runtime::internal::HelperPolicy &policy);
std::string computeIndexBindingSha256(const runtime::internal::HelperPolicy &policy,
                                      const Sha256HexFunction &sha256Hex);

// Every field except the portable flag.
bool helperPoliciesEqual(const runtime::internal::HelperPolicy &a, const runtime::internal::HelperPolicy &b);

} // namespace vornel::helper
