/*
 * Keeps the durable state of install transactions as serialized records, either one audited
 * registry subkey per transaction under a protected index or, under a portable policy, in a
 * per-user store. State changes read the record, check its present state and write it back.
 * beginPreparing creates it, markPrepared and markCommitAccepted lead towards completion,
 * markCancelling towards rollback, and on both paths markCleanupPending comes before markTerminal.
 * The relaunch state advances in its own field of the same record. Resolver claims are read,
 * decided and stored while a named mutex is held, so decisions of competing processes do not
 * interleave.
 */
#include "windows/persistence/persistent_transaction_store.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "windows/transactions/file_transaction.h"
#include "windows/front/helper_services.h"
#include "windows/front/token_user.h"

#include <sddl.h>

#include <limits>
#include <vector>

namespace vornel::helper {

using runtime::internal::HelperPolicy;
using windows::UniqueHandle;

namespace {

// Being noreturn lets callers treat the next statement as the checked case, and lets switch cases
// that refuse stand without a break.
[[noreturn]] void refuse(const std::string &message)
{
    throw WindowsPersistentRecoveryError(message);
}

// Owner and group are Administrators. P blocks inherited entries, so the two KA (full key access)
// entries for LocalSystem and Administrators are the whole DACL. auditPersistentIndexDescriptor
// demands this same shape, so a change here has to be matched there.
constexpr const wchar_t *kProtectedKeyDescriptor = L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)";
// A mask holding one of these bits counts as write authority. KEY_READ (0x20019) & 0xD0006 is 0,
// so read access for others is tolerated, while KEY_WRITE (0x20006) leaves 0x6 and is refused.
constexpr ACCESS_MASK kKeyChangingRights = 0xD0006; // KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE, WRITE_DAC, WRITE_OWNER
// KEY_READ includes READ_CONTROL, which the audit needs to read the descriptor through the same
// handle. The 64-bit view makes 32-bit and 64-bit processes reach the same key.
constexpr REGSAM kIndexAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY;

std::wstring wideName(const std::string &utf8)
{
    const std::u16string wide = persistentUtf8ToWide(utf8);
    // wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one for one and surrogate
    // pairs survive.
    return std::wstring(wide.begin(), wide.end());
}

bool sidEquals(PSID a, WellKnownSid &b)
{
    return EqualSid(a, b.get()) != FALSE;
}

// A REG_BINARY value, none when missing and missingIsNone is set.
std::optional<std::string> readBinaryValue(HKEY key, const wchar_t *name, std::size_t maxBytes, bool missingIsNone,
                                           const char *invalidError, const char *readError)
{
    std::string bytes;
    // The bytes are returned on ok alone. A missing value is either none or invalid, as the caller
    // chooses: a claim may be absent, a record may not.
    switch (readRegistryBinary(key, name, maxBytes, bytes)) {
    case RegistryValueRead::missing:
        if (missingIsNone)
            return std::nullopt;
        refuse(invalidError);
    case RegistryValueRead::invalid:
        refuse(invalidError);
    case RegistryValueRead::readFailed:
        refuse(readError);
    case RegistryValueRead::ok:
        break;
    }
    return bytes;
}

// The two checkpoint names let the fault injector tell the state after the write from the state
// after the flush.
void setBinaryValueAndFlush(HKEY key, const wchar_t *name, const std::string &bytes,
                            const PersistentStoreFaultInjector &faults, std::string_view written,
                            std::string_view flushed, const char *error)
{
    if (!writeRegistryBinaryDurably(key, name, bytes, faults, written, flushed))
        refuse(error);
}

} // namespace

// ---- audit ---------------------------------------------------------------

void auditPersistentIndexDescriptor(PSECURITY_DESCRIPTOR descriptor, HANDLE callerProcess)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    // owner and dacl point into the descriptor's own memory, so the descriptor has to outlive this
    // whole function.
    if (!descriptorOwnerAndDacl(descriptor, owner, dacl))
        refuse("persistent index security descriptor is unavailable");
    WellKnownSid system, administrators;
    if (!system.build(WinLocalSystemSid) || !administrators.build(WinBuiltinAdministratorsSid))
        refuse("persistent index trusted SID construction failed");
    // Ownership matters apart from the DACL because an owner can implicitly rewrite it. The DACL
    // must be protected too, or entries inherited from the parent key could widen access later.
    if ((!sidEquals(owner, system) && !sidEquals(owner, administrators)) || !isDaclProtected(descriptor))
        refuse("persistent index owner or DACL protection is invalid");
    // An empty DACL grants nobody anything, so neither trusted principal could have full control.
    if (dacl->AceCount == 0)
        refuse("persistent index trusted principals lack full control");
    bool systemFull = false, administratorsFull = false, untrusted = false;
    // The lambda just collects flags. They are judged after the walk, once it is known that the
    // walk got through the whole list; flags from a partial walk would prove nothing.
    const DaclWalkFault fault = forEachAllowedKeyEntry(dacl, [&](PSID sid, ACCESS_MASK mask) {
        const bool isSystem = sidEquals(sid, system);
        const bool isAdministrators = sidEquals(sid, administrators);
        if ((mask & kKeyChangingRights) != 0 && !isSystem && !isAdministrators)
            untrusted = true;
        // Full control has to come from a single entry: the rights of several partial entries for
        // one SID are not added up. The flags are sticky, so a later, narrower entry does not
        // clear them.
        if ((mask & KEY_ALL_ACCESS) == KEY_ALL_ACCESS) {
            systemFull = systemFull || isSystem;
            administratorsFull = administratorsFull || isAdministrators;
        }
    });
    if (fault == DaclWalkFault::unreadable)
        refuse("persistent index DACL is unreadable");
    if (fault == DaclWalkFault::unsupported)
        refuse("persistent index DACL contains unsupported authority");
    if (untrusted)
        refuse("persistent index DACL grants untrusted write authority");
    if (!systemFull || !administratorsFull)
        refuse("persistent index trusted principals lack full control");
    // Without a caller process there is no token to test, and the audit ends with the checks on
    // owner and DACL.
    if (!callerProcess)
        return;
    ACCESS_MASK granted = 0;
    // The walk above compares SIDs, while this asks what the caller's token is really granted. A
    // caller running as an elevated administrator passes the walk, since Administrators is trusted
    // there, but is refused here because its token could change the key.
    switch (callerKeyAccess(descriptor, callerProcess, 4096, granted)) {
    case CallerAccessFailure::token:
        refuse("persistent index caller token is unavailable");
    case CallerAccessFailure::duplicate:
        refuse("persistent index caller token cannot be duplicated");
    case CallerAccessFailure::accessCheck:
        refuse("persistent index caller access check failed");
    case CallerAccessFailure::none:
        break;
    }
    if ((granted & kKeyChangingRights) != 0)
        refuse("persistent index is writable by the named-pipe caller");
}

void auditPersistentIndexSecurity(HKEY key, HANDLE callerProcess)
{
    // The descriptor object owns the memory that the audit reads, so it is held in a local until
    // the audit returns.
    const LocalSecurityDescriptor descriptor = readKeyDescriptor(key);
    if (!descriptor.get())
        refuse("persistent index security descriptor is unavailable");
    auditPersistentIndexDescriptor(descriptor.get(), callerProcess);
}

// ---- registry helpers ----------------------------------------------------

UniqueKey openPersistentIndex(const HelperPolicy &policy, HANDLE callerProcess, bool create)
{
    // The key name is a digest of the policy, package and helper service IDs. The same three reach
    // the same index again, and a change in one of them leads to a different index where earlier
    // records are not found.
    const std::string digest =
        cngSha256Hex(persistentIndexDigestInput(policy.policyId, policy.applicationPackageId, policy.helperServiceId));
    const std::wstring name = L"SOFTWARE\\Vornel\\Transactions\\" + wideName(digest);
    HKEY raw = nullptr;
    if (create) {
        const LocalSecurityDescriptor descriptor = descriptorFromSddl(kProtectedKeyDescriptor);
        if (!descriptor.get())
            refuse("persistent index protected DACL construction failed");
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        // For a key that already exists, RegCreateKeyExW opens it and ignores the security
        // attributes. The descriptor given here therefore proves nothing by itself, and the audit
        // below has to run for new and existing keys alike.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kIndexAccess,
                            &attributes, &raw, nullptr)
            != ERROR_SUCCESS)
            refuse("installer-protected persistent index is unavailable");
    } else {
        const LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, kIndexAccess, &raw);
        // A missing index is a normal answer when not creating. The empty key becomes m_index,
        // after which read finds nothing and create and write refuse.
        if (status == ERROR_FILE_NOT_FOUND)
            return {};
        if (status != ERROR_SUCCESS)
            refuse("installer-protected persistent index is unavailable");
    }
    // Ownership is taken before the audit, so the handle is closed if the audit throws.
    UniqueKey index(raw);
    auditPersistentIndexSecurity(index.get(), callerProcess);
    return index;
}

// Claims a transaction ID by creating its subkey. The registry decides atomically who made the
// key, so of two processes using one ID a single one sees REG_CREATED_NEW_KEY and the other is
// refused.
UniqueKey createTransactionKey(HKEY index, const std::string &transactionId, HANDLE callerProcess,
                               const PersistentStoreFaultInjector &faults)
{
    const LocalSecurityDescriptor descriptor = descriptorFromSddl(kProtectedKeyDescriptor);
    if (!descriptor.get())
        refuse("persistent transaction DACL construction failed");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    HKEY raw = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(index, wideName(transactionId).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kIndexAccess,
                        &attributes, &raw, &disposition)
            != ERROR_SUCCESS
        || !raw)
        refuse("persistent transaction claim failed");
    UniqueKey key(raw);
    // The audit comes before the check for an existing ID, so a key with the wrong protection is
    // reported as such and not as a mere duplicate.
    auditPersistentIndexSecurity(key.get(), callerProcess);
    if (disposition != REG_CREATED_NEW_KEY)
        refuse("persistent transaction ID already exists");
    // Reached once the key is known to be new and audited, but still without a Record value.
    faults.hit(persistent_checkpoint::kTransactionKeyCreated);
    return key;
}

// Returns an empty key when the transaction does not exist and throws on other failures, so
// callers can tell absence from an unreadable store.
UniqueKey openTransactionKey(HKEY index, const std::string &transactionId, HANDLE callerProcess, REGSAM access)
{
    HKEY raw = nullptr;
    // READ_CONTROL is added to whatever the caller asks for because the audit reads the key's
    // descriptor; KEY_QUERY_VALUE, for one, does not include it.
    const LONG status =
        RegOpenKeyExW(index, wideName(transactionId).c_str(), 0, access | READ_CONTROL | KEY_WOW64_64KEY, &raw);
    if (status == ERROR_FILE_NOT_FOUND)
        return {};
    if (status != ERROR_SUCCESS)
        refuse("persistent transaction claim is unavailable");
    UniqueKey key(raw);
    auditPersistentIndexSecurity(key.get(), callerProcess);
    return key;
}

// Writes the whole record as one value, so a change of state and a change of relaunch state made
// together are stored together.
void writeRecordValue(HKEY transactionKey, const PersistentTransactionRecord &record,
                      const PersistentStoreFaultInjector &faults)
{
    setBinaryValueAndFlush(transactionKey, L"Record", record.serialize(), faults,
                           persistent_checkpoint::kRecordWritten, persistent_checkpoint::kRecordFlushed,
                           "persistent transaction record flush failed");
}

// A stored claim, of this transaction, from either store.
static std::optional<ResolverClaimRecord> parseStoredClaim(const std::optional<std::string> &bytes,
                                                           const std::string &transactionId)
{
    // No bytes means no claim was stored, which is a valid state and differs from a claim that
    // fails to parse.
    if (!bytes)
        return std::nullopt;
    ResolverClaimRecord claim = ResolverClaimRecord::parse(*bytes);
    // The claim carries its own transaction ID, so bytes that belong to another transaction are
    // refused even though they parse.
    if (claim.transactionId != transactionId)
        refuse("persistent resolver claim binding changed");
    return claim;
}

std::optional<ResolverClaimRecord> readResolverClaimValue(HKEY transactionKey, const std::string &transactionId)
{
    // Absence is allowed here, unlike for Record, because a transaction has no claim until a
    // resolver first makes one.
    const auto bytes = readBinaryValue(transactionKey, L"ResolverClaim", kMaxResolverClaimBytes, true,
                                       "persistent resolver claim value is invalid",
                                       "persistent resolver claim read failed");
    return parseStoredClaim(bytes, transactionId);
}

void writeResolverClaimValue(HKEY transactionKey, const ResolverClaimRecord &claim,
                             const PersistentStoreFaultInjector &faults)
{
    setBinaryValueAndFlush(transactionKey, L"ResolverClaim", claim.serialize(), faults,
                           persistent_checkpoint::kClaimWritten, persistent_checkpoint::kClaimFlushed,
                           "persistent resolver claim flush failed");
}

// ---- claim mutex and process inspection ----------------------------------

ResolverClaimMutex acquireResolverClaimMutex(const PersistentTransactionRecord &record, bool portable,
                                             DWORD waitMilliseconds)
{
    // The name is derived from the record, so processes that read the same record meet at the same
    // mutex. This is why the claim methods read the record once before locking and once more
    // afterwards.
    const std::wstring name =
        wideName(resolverClaimMutexName(cngSha256Hex(resolverClaimDigestInput(record)), portable));
    // The protected form admits LocalSystem and Administrators, matching the principals that may
    // change the registry keys.
    std::wstring sddl = L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
    if (portable) {
        TokenUserReadFailure failure{};
        const auto sid = readTokenUserSid(GetCurrentProcess(), failure);
        if (!sid) {
            if (failure == TokenUserReadFailure::openToken)
                refuse("portable resolver user token is unavailable");
            if (failure == TokenUserReadFailure::convert)
                refuse("portable resolver user SID conversion failed");
            refuse("portable resolver user SID is unavailable");
        }
        // A portable helper may run without elevation, so the mutex is owned by the user of this
        // process and opened to that user and LocalSystem. Other processes of the same user can
        // then open it too.
        sddl = L"O:" + *sid + L"G:" + *sid + L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;SY)";
    }
    const LocalSecurityDescriptor descriptor = descriptorFromSddl(sddl.c_str());
    if (!descriptor.get())
        refuse("persistent resolver claim mutex DACL construction failed");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // If the mutex exists, this opens it. Initial ownership is not requested, because the flag has
    // no effect on an existing mutex; creator and later openers both gain ownership by the wait
    // below.
    UniqueHandle mutex(CreateMutexW(&attributes, FALSE, name.c_str()));
    if (!mutex)
        refuse("persistent resolver claim mutex is unavailable");
    const DWORD waited = WaitForSingleObject(mutex.get(), waitMilliseconds);
    // WAIT_ABANDONED also grants ownership: the former holder ended without releasing. Going on is
    // possible because the callers reread the record and the claim after this returns. A timeout
    // is refused.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
        refuse("persistent resolver claim mutex wait failed");
    // Windows ties mutex ownership to the waiting thread, so the returned object has to be
    // destroyed on the thread that called this.
    return ResolverClaimMutex(std::move(mutex));
}

UniqueHandle inspectProcess(std::uint64_t processId, std::int64_t startIdentity, std::string_view role)
{
    // SYNCHRONIZE is needed for the wait that detects an ended process, and the limited query
    // right for reading the start identity.
    UniqueHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId)));
    if (!process) {
        const DWORD error = GetLastError();
        // These errors mean that no process has the ID. Others, such as access denied, leave open
        // whether it runs, so they throw instead of reporting it gone.
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_FOUND)
            return {};
        refuse("persistent transaction " + std::string(role) + " cannot be inspected");
    }
    // Process IDs are reused. A process that has the stored ID but another start identity is a
    // different one, so the recorded process has ended.
    if (windows::processStartIdentityOfHandle(process.get()) != startIdentity)
        return {};
    // An ended process stays openable while anyone still holds a handle to
    // it; it resolves nothing any more.
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0)
        return {};
    return process;
}

// Errs towards alive: an empty handle proves the claimant gone, while a failed inspection counts
// as running, so a claim is not treated as abandoned on doubt.
bool isClaimantAlive(const ResolverClaimRecord &stored)
{
    try {
        return static_cast<bool>(
            inspectProcess(stored.resolverProcessId, stored.resolverProcessStartIdentity, "resolver"));
    } catch (const std::exception &) {
        // A claimant that cannot be inspected may still be resolving.
        return true;
    }
}

// ---- the store -----------------------------------------------------------

WindowsPersistentTransactionStore::WindowsPersistentTransactionStore(const HelperPolicy &policy,
                                                                     HANDLE callerProcess, bool create,
                                                                     PersistentStoreFaultInjector faults)
    : m_callerProcess(callerProcess),
      m_portable(policy.portable),
      m_policyId(policy.policyId),
      m_packageId(policy.applicationPackageId),
      m_helperSha256(policy.helperSha256),
      m_faults(std::move(faults))
{
    // m_portable selects the backend for the life of the object. Just one of m_index and
    // m_portableStore is filled here, and the methods branch on the flag, not on which one is set.
    if (!m_portable) {
        m_index = openPersistentIndex(policy, callerProcess, create);
        return;
    }
    try {
        m_portableStore = std::make_unique<WindowsPortableTransactionStore>(policy, callerProcess, create);
    } catch (...) {
        // The event is reported before the exception goes on to the caller, who still sees the
        // original failure.
        reportHelperEvent(helper_event::kPortableRecoveryStorageFailure);
        throw;
    }
}

// Takes over a ready portable store and opens no index. Under a policy that is not portable,
// m_index stays empty, so reads find nothing and changes are refused.
WindowsPersistentTransactionStore::WindowsPersistentTransactionStore(
    const HelperPolicy &policy, HANDLE callerProcess, std::unique_ptr<WindowsPortableTransactionStore> portableStore)
    : m_portableStore(std::move(portableStore)),
      m_callerProcess(callerProcess),
      m_portable(policy.portable),
      m_policyId(policy.policyId),
      m_packageId(policy.applicationPackageId),
      m_helperSha256(policy.helperSha256)
{
}

// Returns none when the store or the transaction is absent, and throws when a record exists but is
// invalid or bound to something else. State changes start here, so these binding checks guard them
// as well.
std::optional<PersistentTransactionRecord> WindowsPersistentTransactionStore::read(const std::string &transactionId)
{
    requireTransactionId(transactionId);
    std::optional<std::string> bytes;
    if (m_portable) {
        if (!m_portableStore)
            return std::nullopt;
        bytes = m_portableStore->readRecord(transactionId);
        if (!bytes)
            return std::nullopt;
    } else {
        if (!m_index)
            return std::nullopt;
        UniqueKey key = openTransactionKey(m_index.get(), transactionId, m_callerProcess, KEY_QUERY_VALUE);
        if (!key)
            return std::nullopt;
        // A key without a Record is refused as invalid, not reported as absent. An interruption
        // between creating the key and writing the value leaves that state.
        bytes = readBinaryValue(key.get(), L"Record", kMaxPersistentRecordBytes, false,
                                "persistent transaction index value is invalid",
                                "persistent transaction index read failed");
    }
    PersistentTransactionRecord record = PersistentTransactionRecord::parse(*bytes);
    // The record has to name the ID it was looked up by and the policy and package of this store;
    // its place in the index alone is not accepted as proof.
    if (record.transactionId != transactionId || record.policyId != m_policyId || record.packageId != m_packageId)
        refuse("persistent transaction index binding changed");
    // beginPreparing stores the policy's helper hash, so a store opened under a policy with a
    // different hash refuses the record.
    if (record.helperEndpointIdentitySha256 != m_helperSha256)
        refuse("persistent transaction helper endpoint binding changed");
    return record;
}

// Creates a record for a new ID; later changes go through write, which needs an existing key.
void WindowsPersistentTransactionStore::create(const PersistentTransactionRecord &record)
{
    requireTransactionId(record.transactionId);
    if (m_portable) {
        if (!m_portableStore)
            refuse("portable persistent transaction index is unavailable");
        m_portableStore->createRecord(record.transactionId, record.serialize());
        return;
    }
    if (!m_index)
        refuse("persistent transaction index is unavailable");
    UniqueKey key = createTransactionKey(m_index.get(), record.transactionId, m_callerProcess, m_faults);
    writeRecordValue(key.get(), record, m_faults);
    // The value was flushed through its own key. This flush goes through the index, under which
    // the new subkey was made, before creation is reported as done.
    if (RegFlushKey(m_index.get()) != ERROR_SUCCESS)
        refuse("persistent transaction claim flush failed");
    m_faults.hit(persistent_checkpoint::kIndexFlushed);
}

void WindowsPersistentTransactionStore::write(const PersistentTransactionRecord &record)
{
    if (m_portable) {
        if (!m_portableStore)
            refuse("portable persistent transaction index is unavailable");
        m_portableStore->writeRecord(record.transactionId, record.serialize());
        return;
    }
    if (!m_index)
        refuse("persistent transaction index is unavailable");
    // Opens without creating, so a transaction whose key has gone is refused and not brought back
    // by a late state change.
    UniqueKey key =
        openTransactionKey(m_index.get(), record.transactionId, m_callerProcess, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key)
        refuse("persistent transaction claim is unavailable");
    writeRecordValue(key.get(), record, m_faults);
}

PersistentTransactionRecord WindowsPersistentTransactionStore::requireRecord(const std::string &transactionId,
                                                                             const char *missingError)
{
    auto record = read(transactionId);
    if (!record)
        refuse(missingError);
    return std::move(*record);
}

// Builds the first record from the store's own policy, package and helper values, so that a later
// read by the same store passes its binding checks. All arguments are checked before anything is
// stored.
void WindowsPersistentTransactionStore::beginPreparing(const std::string &transactionId,
                                                       const std::wstring &targetPath,
                                                       const std::string &journalCanonical,
                                                       std::uint64_t executorProcessId,
                                                       std::int64_t executorStartIdentity,
                                                       std::uint64_t callerProcessId,
                                                       std::int64_t callerStartIdentity,
                                                       const std::string &recoveryReadyNonce)
{
    requireTransactionId(transactionId);
    // Process ID 0 and start identities of 0 or less are refused, since later process checks rely
    // on the pair of ID and start identity.
    if (executorProcessId == 0 || callerProcessId == 0 || executorStartIdentity <= 0 || callerStartIdentity <= 0
        || !runtime::internal::isNonceToken(recoveryReadyNonce))
        refuse("persistent transaction process identities are invalid");
    PersistentTransactionRecord record;
    record.transactionId = transactionId;
    record.policyId = m_policyId;
    record.packageId = m_packageId;
    record.helperEndpointIdentitySha256 = m_helperSha256;
    record.executorProcessId = executorProcessId;
    record.executorProcessStartIdentity = executorStartIdentity;
    record.callerProcessId = callerProcessId;
    record.callerProcessStartIdentity = callerStartIdentity;
    record.recoveryReadyNonce = recoveryReadyNonce;
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(targetPath.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success GetFullPathNameW returns the length without the terminator; if the buffer is too
    // small, it returns the size needed. A path of 300 characters gives 300 and passes, while a
    // result of 32768 or more means nothing usable was written.
    if (length == 0 || length >= full.size())
        refuse("persistent transaction record is invalid");
    // Cuts off the unused zero characters, which would otherwise become part of the stored path.
    full.resize(length);
    record.targetPathHint = lexicallyNormalPath(std::u16string(full.begin(), full.end()));
    record.recordState = "preparing";
    record.verifiedOutcome = "none";
    record.relaunchState = "notRequested";
    record.journalCanonical = journalCanonical;
    // The journal is stored beside its digest, and markPrepared compares both.
    record.journalSha256 = cngSha256Hex(journalCanonical);
    create(record);
}

void WindowsPersistentTransactionStore::markPrepared(const std::string &transactionId,
                                                     const std::string &journalCanonical)
{
    auto record = read(transactionId);
    // Not repeatable: a second call finds "prepared" and is refused.
    if (!record || record->recordState != "preparing")
        refuse("persistent transaction is not preparing");
    // The journal may not change between preparing and prepared. The first test compares the text,
    // and the second also catches a stored digest that does not belong to the stored text.
    if (journalCanonical != record->journalCanonical || cngSha256Hex(journalCanonical) != record->journalSha256)
        refuse("persistent prepared journal binding changed");
    record->recordState = "prepared";
    write(*record);
}

void WindowsPersistentTransactionStore::markCommitAccepted(const std::string &transactionId)
{
    auto record = read(transactionId);
    if (!record || record->recordState != "prepared" || record->journalCanonical.empty())
        refuse("persistent transaction is not prepared");
    record->recordState = "commitAccepted";
    // Set in the same write as the state, so an accepted commit is not stored without its pending
    // relaunch.
    record->relaunchState = "launchPending";
    write(*record);
}

void WindowsPersistentTransactionStore::markCancelling(const std::string &transactionId)
{
    auto record = read(transactionId);
    if (!record)
        refuse("persistent transaction is not cancellable");
    // Repeating the call is harmless, which lets an interrupted cancellation be started again.
    if (record->recordState == "cancelling")
        return;
    // Cancelling is still allowed after commitAccepted, but not once a clean-up or terminal state
    // is recorded. relaunchState is left alone, so a launchPending set by the commit survives the
    // rollback.
    if (record->recordState != "preparing" && record->recordState != "prepared"
        && record->recordState != "commitAccepted")
        refuse("persistent transaction is not cancellable");
    record->recordState = "cancelling";
    write(*record);
}

void WindowsPersistentTransactionStore::markCleanupPending(const std::string &transactionId, const std::string &state,
                                                           const std::string &outcome)
{
    // State and outcome are accepted only as these two pairs, so a record cannot claim completion
    // with the old target in place.
    const bool completed = state == "completedCleanupPending" && outcome == "newTarget";
    const bool rolledBack = state == "rolledBackCleanupPending" && outcome == "oldTarget";
    if (!completed && !rolledBack)
        refuse("persistent cleanup-pending state is invalid");
    auto record = requireRecord(transactionId, "persistent transaction is unavailable");
    if (record.recordState == state && record.verifiedOutcome == outcome)
        return;
    // Completion must come from commitAccepted and rollback from cancelling. A transaction in
    // "prepared", for example, has to pass through one of them first.
    if (record.recordState != (completed ? "commitAccepted" : "cancelling"))
        refuse("persistent cleanup-pending transition is invalid");
    record.recordState = state;
    record.verifiedOutcome = outcome;
    write(record);
}

void WindowsPersistentTransactionStore::markTerminal(const std::string &transactionId, const std::string &state,
                                                     const std::string &outcome)
{
    if (!(state == "completed" && outcome == "newTarget") && !(state == "rolledBack" && outcome == "oldTarget")
        && !(state == "manualActionRequired" && outcome == "none"))
        refuse("persistent terminal state is invalid");
    auto record = requireRecord(transactionId, "persistent transaction is unavailable");
    // A terminal record accepts the identical result again without a write and refuses a different
    // one, so retries cannot alter the outcome.
    if (isTerminalPersistentRecordState(record.recordState)) {
        if (record.recordState == state && record.verifiedOutcome == outcome)
            return;
        refuse("persistent terminal state is immutable");
    }
    // Both normal endings need their clean-up state first. manualActionRequired is not tested here
    // and can follow whichever state is not yet terminal.
    if ((state == "completed" && record.recordState != "completedCleanupPending")
        || (state == "rolledBack" && record.recordState != "rolledBackCleanupPending"))
        refuse("persistent terminal transition is invalid");
    record.recordState = state;
    record.verifiedOutcome = outcome;
    write(record);
}

// Needed where no commit has set launchPending, as after cancelling from "prepared". After
// markCommitAccepted it returns without writing.
void WindowsPersistentTransactionStore::markRelaunchRequested(const std::string &transactionId)
{
    auto record = read(transactionId);
    if (!record || record->recordState == "manualActionRequired")
        refuse("persistent transaction cannot request relaunch");
    if (record->relaunchState == "launchPending")
        return;
    // Once an attempt has begun or its result is known, the request cannot be reopened, which
    // would allow a second launch.
    if (record->relaunchState != "notRequested")
        refuse("persistent transaction relaunch is already decided");
    record->relaunchState = "launchPending";
    write(*record);
}

namespace {

// The swap is committed and only the old tree's removal is left: nothing
// can undo the new target any more.
bool awaitsOnlyCleanup(const std::string &recordState)
{
    return recordState == "commitAccepted" || recordState == "completedCleanupPending";
}

} // namespace

// Records the attempt before the launch itself, so an interruption leaves launchAttempting behind
// and not a launchPending that looks untried. With newTargetInPlace false, commitAccepted is
// refused; with true it is accepted.
void WindowsPersistentTransactionStore::markLaunchAttempting(const std::string &transactionId, bool newTargetInPlace)
{
    auto record = read(transactionId);
    if (!record
        || (record->recordState != "completed" && record->recordState != "rolledBack"
            && !(newTargetInPlace && awaitsOnlyCleanup(record->recordState))))
        refuse("persistent relaunch requires a terminal install outcome");
    if (record->relaunchState == "launchAttempting")
        return;
    if (record->relaunchState != "launchPending")
        refuse("persistent relaunch attempt transition is invalid");
    record->relaunchState = "launchAttempting";
    write(*record);
}

// Closes an attempt. From launchAttempting, true gives "launched" and false "launchFailed";
// repeating the same result does nothing, and the opposite result is refused because the attempt
// is no longer open.
void WindowsPersistentTransactionStore::recordRelaunchOutcome(const std::string &transactionId, bool launched)
{
    auto record = read(transactionId);
    // An attempt made while the clean-up was left is recorded wherever the
    // clean-up has got to by now.
    if (!record
        || (record->recordState != "completed" && record->recordState != "rolledBack"
            && !awaitsOnlyCleanup(record->recordState)))
        refuse("persistent relaunch outcome requires a terminal install outcome");
    const std::string target = launched ? "launched" : "launchFailed";
    if (record->relaunchState == target)
        return;
    if (record->relaunchState != "launchAttempting")
        refuse("persistent relaunch outcome transition is invalid");
    record->relaunchState = target;
    write(*record);
}

// Maps a recovery outcome to its clean-up state. Outcomes other than the two targets write nothing
// and leave the record as it stands.
void WindowsPersistentTransactionStore::recordCleanupPendingOutcome(const std::string &transactionId,
                                                                    WindowsRecoveryOutcome outcome)
{
    if (outcome == WindowsRecoveryOutcome::newTarget)
        markCleanupPending(transactionId, "completedCleanupPending", "newTarget");
    else if (outcome == WindowsRecoveryOutcome::oldTarget)
        markCleanupPending(transactionId, "rolledBackCleanupPending", "oldTarget");
}

// Other outcomes are again ignored, so manualActionRequired is not recorded by this route and
// takes a direct call to markTerminal.
void WindowsPersistentTransactionStore::recordTerminalOutcome(const std::string &transactionId,
                                                              WindowsRecoveryOutcome outcome)
{
    if (outcome == WindowsRecoveryOutcome::newTarget)
        markTerminal(transactionId, "completed", "newTarget");
    else if (outcome == WindowsRecoveryOutcome::oldTarget)
        markTerminal(transactionId, "rolledBack", "oldTarget");
}

// ---- claims --------------------------------------------------------------

std::optional<ResolverClaimRecord> WindowsPersistentTransactionStore::readStoredClaim(const std::string &transactionId,
                                                                                      UniqueKey &key,
                                                                                      bool &keyMissing)
{
    // keyMissing separates two kinds of none: true means there is no place to hold a claim, false
    // that the place exists without a claim. In the registry case, key returns the open handle so
    // that storeClaim writes to the very key that was read.
    keyMissing = false;
    if (m_portable) {
        if (!m_portableStore) {
            keyMissing = true;
            return std::nullopt;
        }
        return parseStoredClaim(m_portableStore->readResolverClaim(transactionId), transactionId);
    }
    if (!m_index) {
        keyMissing = true;
        return std::nullopt;
    }
    // Set access is requested already for reading because the same handle may serve the write that
    // follows.
    key = openTransactionKey(m_index.get(), transactionId, m_callerProcess, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key) {
        keyMissing = true;
        return std::nullopt;
    }
    return readResolverClaimValue(key.get(), transactionId);
}

void WindowsPersistentTransactionStore::storeClaim(HKEY transactionKey, const ResolverClaimRecord &claim)
{
    // Relies on readStoredClaim having reported keyMissing as false: that proves the portable
    // store present here, or the key valid in the branch below. The caller must hold the claim
    // mutex.
    if (m_portable)
        m_portableStore->writeResolverClaim(claim.transactionId, claim.serialize());
    else
        writeResolverClaimValue(transactionKey, claim, m_faults);
}

ResolverClaimOutcome WindowsPersistentTransactionStore::claimResolver(const ResolverClaimRecord &proposed)
{
    // The result is dropped; calling it first means that a claim which cannot be serialized throws
    // before the mutex is taken.
    proposed.serialize();
    const auto first = read(proposed.transactionId);
    if (!first)
        refuse("persistent resolver transaction is unavailable");
    const ResolverClaimMutex mutex = acquireResolverClaimMutex(*first, m_portable, m_claimWaitMilliseconds);
    // Reads again because the record may have changed while waiting for the mutex. A different
    // nonce means it is no longer the transaction from which the mutex name was derived.
    const auto second = read(proposed.transactionId);
    if (!second || second->recoveryReadyNonce != first->recoveryReadyNonce)
        refuse("persistent resolver transaction binding changed");
    UniqueKey key;
    bool keyMissing = false;
    const auto stored = readStoredClaim(proposed.transactionId, key, keyMissing);
    if (keyMissing)
        refuse("persistent resolver transaction claim is unavailable");
    // The process is inspected only for a claim that is still "claimed" and differs from the
    // proposed one. A consumed claim or the caller's own needs no such test.
    const bool alive = stored && stored->state == "claimed" && !(*stored == proposed) && isClaimantAlive(*stored);
    const ResolverClaimOutcome outcome = decideResolverClaim(stored, proposed, alive);
    // Writes only when the claim changes hands or is new. A caller that already holds the
    // identical claim gets held again without another write.
    if (outcome == ResolverClaimOutcome::held && (!stored || !(*stored == proposed)))
        storeClaim(key.get(), proposed);
    return outcome;
}

// Reports false when the claim is gone, differs or was already consumed, but can still throw, for
// instance when the mutex wait times out. The change to consumed happens under the mutex, so of
// two callers with the same claim one gets true.
bool WindowsPersistentTransactionStore::consumeResolverClaim(const ResolverClaimRecord &claim)
{
    claim.serialize();
    const auto first = read(claim.transactionId);
    if (!first)
        return false;
    const ResolverClaimMutex mutex = acquireResolverClaimMutex(*first, m_portable, m_claimWaitMilliseconds);
    const auto second = read(claim.transactionId);
    if (!second || second->recoveryReadyNonce != first->recoveryReadyNonce)
        return false;
    UniqueKey key;
    bool keyMissing = false;
    const auto stored = readStoredClaim(claim.transactionId, key, keyMissing);
    // The whole stored claim has to match, not just its transaction ID, so a resolver whose claim
    // was taken over cannot consume its successor's.
    if (keyMissing || !stored || !(*stored == claim) || stored->state != "claimed")
        return false;
    ResolverClaimRecord consumed = claim;
    consumed.state = "consumed";
    storeClaim(key.get(), consumed);
    return true;
}

} // namespace vornel::helper
