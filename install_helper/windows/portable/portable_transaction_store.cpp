/*
 * Keeps small per-user records durable across a crash by storing each as a pair of files, a
 * current one and a next one. A write fills and flushes the next file, renames it over the current
 * one, then reads the result back; a read first settles whatever an interrupted write left behind.
 * Transaction records, resolver claims and locators share this pair code and differ in names, size
 * limit, validator and forward decision. The store object holds the root and index folders from
 * construction on, and its methods open one transaction folder beneath the index. A record has to
 * be created before it can be updated, and a claim needs the transaction folder to be there. The
 * caller classification at the end touches no files and judges an executable against record bytes
 * handed to it.
 */
#include "windows/portable/portable_transaction_store.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "runtime/persistent_transaction_record.h"
#include "runtime/transaction_journal_document.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_services.h"
#include "windows/front/token_user.h"

#include <sddl.h>

namespace vornel::helper {

using runtime::internal::HelperPolicy;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(std::string_view text)
{
    throw WindowsPortableTransactionStoreError(text);
}

constexpr std::u16string_view kStoreRootName = u"vornel_portable_transactions_v1";
constexpr std::u16string_view kLocatorsName = u"transaction_locators";
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kIndexWritableAccess = DELETE | READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_ADD_FILE
    | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kIndexReadAccess = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;

// Widens each char on its own without decoding UTF-8, so it fits only ASCII names such as a digest
// or a UUID.
std::u16string asciiWide(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

// Handed to the shared record functions so that a digest failure inside them surfaces as a store
// error.
const Sha256HexFunction kStoreSha = [](std::string_view bytes) { return portableStoreSha256Hex(bytes); };

// The ID becomes a folder name, so its form is checked before it is used in an open. Requiring
// lowercase also keeps two spellings that differ only in case from meaning the same folder.
void requireStoreTransactionId(const std::string &transactionId)
{
    if (!runtime::internal::isLowercaseUuidV4(transactionId))
        fail("transaction ID is invalid");
}

// With own false, every failure gives the one caller message; with own true, the message names the
// step that failed.
std::wstring tokenUserText(HANDLE process, bool own)
{
    TokenUserReadFailure failure{};
    if (auto sid = readTokenUserSid(process, failure))
        return *sid;
    if (!own)
        fail("caller token is not the current user");
    // Indexed by the numeric value of the failure, so the order must follow the enumerators of
    // TokenUserReadFailure, and a new enumerator needs a new text here.
    static constexpr const char *kTexts[] = {"process token is unavailable", "process SID size is unavailable",
                                             "process SID is unavailable", "user SID conversion failed"};
    fail(kTexts[static_cast<int>(failure)]);
}

void requireCallerIsCurrentUser(HANDLE callerProcess, const UserSid &user)
{
    // An empty handle means there is no caller to compare, and the check is skipped.
    if (windows::UniqueHandle::isEmptyHandle(callerProcess))
        return;
    const std::wstring caller = tokenUserText(callerProcess, false);
    PSID raw = nullptr;
    bool same = false;
    // The SIDs are compared in binary form. The converted SID is allocated by the system and must
    // be released with LocalFree, which happens before fail can throw. A failed conversion leaves
    // same false, so it is refused like a different user.
    if (ConvertStringSidToSidW(caller.c_str(), &raw) && raw) {
        same = IsValidSid(raw) && EqualSid(raw, user.get());
        LocalFree(raw);
    }
    if (!same)
        fail("caller token is not the current user");
}

// For content that may not change once written: only equal bytes count as forward. A leftover next
// file holding "A" beside a current "A" may be promoted, while "B" beside "A" is refused.
const PairDecision kIdenticalDecision = [](std::string_view current, std::string_view candidate) {
    return current == candidate ? WindowsPortableValidPairDecision::forward
                                : WindowsPortableValidPairDecision::notForward;
};

} // namespace

UserSid currentProcessStoreUser()
{
    UserSid user;
    user.text = tokenUserText(GetCurrentProcess(), true);
    try {
        user.bytes = convertSidString(user.text, "process SID is invalid", "process SID copy failed", false);
    } catch (const WindowsPortableTransactionStoreError &) {
        // Passes store errors through as they are; the handler below turns other runtime errors
        // into store errors with the same text.
        throw;
    } catch (const std::runtime_error &error) {
        fail(error.what());
    }
    return user;
}

std::string portableStoreSha256Hex(std::string_view bytes)
{
    try {
        return cngSha256Hex(bytes);
    } catch (const std::exception &) {
        // The shared CNG digest does not say which call failed.
        fail("SHA-256 setup failed");
    }
}

std::string computeIndexBindingSha256(const HelperPolicy &policy)
{
    // The two-argument overload does the work. The constructor and openLocator both come through
    // here, so they derive the same binding from the same policy.
    return computeIndexBindingSha256(policy, kStoreSha);
}

// ---- file pairs ----------------------------------------------------------

PairMember readPairMember(HANDLE folder, std::u16string_view name, std::size_t limit, PSID user, bool next,
                          const PairValidator &validator, const RestageSeams &seams)
{
    // Reports most problems as a state instead of throwing, because resolvePair has to weigh both
    // files together. Seek and read failures and oversize content do throw, as they leave no
    // content to judge.
    PairMember member;
    if (!windows::relativeEntryExists(folder, name, seams.files))
        return member;
    try {
        // The next file is opened with DELETE because resolvePair may delete or rename it through
        // this very handle, and with no sharing so that nobody else can open it meanwhile. The
        // current file is only read.
        member.handle = windows::openRelative(
            folder, name, GENERIC_READ | READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES | (next ? DELETE : 0),
            next ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr, seams.files);
        // Owner and access rights are checked before a byte is read. A failed open, for example a
        // sharing conflict, ends in the same unsafe state as wrong security.
        verifyExactUserSecurity(member.handle.get(), user, false, seams);
    } catch (const std::exception &) {
        member.handle = UniqueHandle();
        member.state = PairMemberState::unsafe;
        return member;
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(member.handle.get(), zero, nullptr, FILE_BEGIN))
        fail("record seek failed");
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(member.handle.get(), buffer, sizeof buffer, &read, nullptr))
            fail("record read failed");
        if (read == 0)
            break;
        // Checked before the append, so memory stays within the limit. With a limit of 5000, a
        // first read of 4096 bytes fits and a second of 905 would make 5001 and is refused;
        // exactly 5000 passes.
        if (member.bytes.size() + read > limit)
            fail("record exceeds size limit");
        member.bytes.append(buffer, read);
    }
    // Empty is kept apart from invalid because a write stopped between creating the next file and
    // filling it leaves just this.
    if (member.bytes.empty()) {
        member.state = PairMemberState::empty;
        return member;
    }
    try {
        validator(member.bytes);
        member.state = PairMemberState::valid;
    } catch (const std::exception &) {
        member.state = PairMemberState::invalid;
    }
    return member;
}

// Settles the two files to one value and returns it, or nullopt when there is no record. Even a
// plain read may therefore delete or rename the next file on disk.
std::optional<std::string> resolvePair(HANDLE folder, std::u16string_view currentName, std::u16string_view nextName,
                                       std::size_t limit, PSID user, const PairValidator &validator,
                                       const PairDecision &decision, const RestageSeams &seams)
{
    PairMember current = readPairMember(folder, currentName, limit, user, false, validator, seams);
    PairMember next = readPairMember(folder, nextName, limit, user, true, validator, seams);
    const auto removeNext = [&] {
        // Deletes through the handle that was verified, not by name, so the file removed is the
        // file examined. The handle is closed before the folder flush because a delete on Windows
        // normally completes at the last close.
        windows::deleteByHandle(next.handle.get(), seams.files);
        next.handle = UniqueHandle();
        windows::flushContainingDirectory(folder, seams.files);
    };
    switch (decidePairAction(current.state, next.state)) {
    case PairAction::refuse:
        fail("durable record crash state is unsafe or corrupt");
    case PairAction::none:
        return std::nullopt;
    case PairAction::current:
        return current.bytes;
    case PairAction::deleteNext:
        removeNext();
        return current.bytes;
    case PairAction::deleteNextNone:
        removeNext();
        return std::nullopt;
    case PairAction::promoteIfForward:
        // Both files are valid here, so the next one wins only if the decision accepts the step
        // from current to next; otherwise nothing on disk is changed.
        if (decision(current.bytes, next.bytes) != WindowsPortableValidPairDecision::forward)
            fail("durable record valid pair is not a forward transition");
        [[fallthrough]];
    case PairAction::promote: {
        const std::string kept = next.bytes;
        // The rename asks to overwrite only if a current file was seen, so one that has appeared
        // since is not knowingly replaced. The current handle is closed first so that this
        // function does not itself hold the file being replaced.
        const bool replace = current.state != PairMemberState::absent;
        current.handle = UniqueHandle();
        windows::renameRelative(next.handle.get(), folder, currentName, replace, seams.files);
        next.handle = UniqueHandle();
        windows::flushContainingDirectory(folder, seams.files);
        // Reads everything again through fresh handles. The rename has used up the next name, so
        // this call is expected to settle on the current file, and its bytes must equal those
        // promoted.
        const auto again = resolvePair(folder, currentName, nextName, limit, user, validator, decision, seams);
        if (!again || *again != kept)
            fail("promoted crash record readback changed");
        return again;
    }
    }
    fail("durable record crash state is unsafe or corrupt");
}

void writePair(HANDLE folder, std::u16string_view currentName, std::u16string_view nextName, std::string_view bytes,
               std::size_t limit, const UserSid &user, const PairValidator &validator, const PairDecision &decision,
               WindowsPortableTransactionStoreFaultInjector &faults, const RestageSeams &seams)
{
    // The limit is the one readPairMember applies, so a record that can be written can also be
    // read back.
    if (bytes.empty() || bytes.size() > limit)
        fail("record length is invalid");
    validator(bytes);
    // Finishes or clears an earlier interrupted write first, which frees the next name. The new
    // bytes are then judged against the settled value, which may be a next file just promoted. A
    // first write has no predecessor and skips the decision.
    const auto existing = resolvePair(folder, currentName, nextName, limit, user.get(), validator, decision, seams);
    if (existing && decision(*existing, bytes) != WindowsPortableValidPairDecision::forward)
        fail("durable record update is not a forward transition");
    // DELETE is requested because the rename below goes through this handle.
    UniqueHandle next = createExactUserFile(
        folder, nextName,
        GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE
            | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
        FILE_ATTRIBUTE_HIDDEN, user, seams);
    // The fault points mark the states a crash can leave: after 1 an empty next file, after 2 a
    // complete next file beside the old current one, after 3 the renamed file with the folder not
    // yet flushed. Point 0 lies in createRecord, before any file exists.
    faults.inject(1);
    DWORD written = 0;
    // The size test guards the cast to DWORD, and a short write counts as a failure. Flushing must
    // come before the rename, or the current name could point at content that never reached the
    // disk.
    if (bytes.size() > 0xFFFFFFFFu
        || !WriteFile(next.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        || written != bytes.size() || !FlushFileBuffers(next.get()))
        fail("record durable write failed");
    faults.inject(2);
    windows::renameRelative(next.get(), folder, currentName, true, seams.files);
    faults.inject(3);
    // Has to be closed before the readback: readPairMember does not share write access, so this
    // writable handle would make its open fail and the good record look unsafe.
    next = UniqueHandle();
    windows::flushContainingDirectory(folder, seams.files);
    const auto readBack = resolvePair(folder, currentName, nextName, limit, user.get(), validator, decision, seams);
    if (!readBack || *readBack != bytes)
        fail("record durable readback changed");
}

// ---- folders -------------------------------------------------------------

UniqueHandle openIndexComponent(HANDLE parent, std::u16string_view name, IndexComponentDisposition disposition,
                                const UserSid &user, bool writable, const RestageSeams &seams)
{
    // Returns an empty handle only for openExisting with no such entry; every other failure
    // throws. The range check catches values cast into the enum.
    const int raw = static_cast<int>(disposition);
    if (raw < 1 || raw > 3)
        fail("index directory disposition is invalid");
    // Read access is enough only for opening an existing folder that the caller will not change;
    // the creating dispositions get the wider mask even when writable is false.
    const ACCESS_MASK access =
        disposition == IndexComponentDisposition::openExisting && !writable ? kIndexReadAccess : kIndexWritableAccess;
    constexpr ULONG kOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    // Runs on opened and newly created folders alike, so no handle leaves this function without
    // the directory and security checks.
    const auto verify = [&](UniqueHandle handle) {
        if (!windows::queryFileIdentity(handle.get(), seams.files).directory)
            fail("index component is not a directory");
        verifyExactUserSecurity(handle.get(), user.get(), true, seams);
        return handle;
    };
    const auto open = [&] {
        return verify(windows::openRelative(parent, name, access, kShareAll, FILE_OPEN, kOptions,
                                            FILE_ATTRIBUTE_HIDDEN, nullptr, seams.files));
    };
    const auto create = [&] {
        UniqueHandle created;
        try {
            created =
                createExactUserDirectory(parent, name, access, kShareAll, kOptions, FILE_ATTRIBUTE_HIDDEN, user, seams);
        } catch (const std::exception &) {
            // Another process may have created the folder between the existence check and the
            // create. openOrCreate then opens that one, with the same checks, while createNew
            // rethrows so that a duplicate is never taken over.
            if (disposition == IndexComponentDisposition::openOrCreate
                && windows::relativeEntryExists(parent, name, seams.files))
                return open();
            throw;
        }
        created = verify(std::move(created));
        // Makes the new entry durable in its parent before anything is stored beneath it.
        windows::flushContainingDirectory(parent, seams.files);
        return created;
    };
    const bool exists = windows::relativeEntryExists(parent, name, seams.files);
    switch (disposition) {
    case IndexComponentDisposition::openExisting:
        return exists ? open() : UniqueHandle();
    case IndexComponentDisposition::createNew:
        if (exists)
            fail("index component already exists");
        return create();
    case IndexComponentDisposition::openOrCreate:
        if (!exists)
            return create();
        try {
            return open();
        } catch (const std::exception &) {
            // The opposite race: the folder was seen but is gone by the time it is opened, so it
            // is created. If it is still there, the open error stands, and a folder with wrong
            // security is not worked around.
            if (windows::relativeEntryExists(parent, name, seams.files))
                throw;
        }
        return create();
    }
    fail("index directory disposition is invalid");
}

// ---- the store -----------------------------------------------------------

WindowsPortableTransactionStore::WindowsPortableTransactionStore(const HelperPolicy &policy, HANDLE callerProcess,
                                                                 bool create,
                                                                 WindowsPortableTransactionStoreFaultInjector *faults,
                                                                 PortableStoreSeams seams)
    : m_policy(policy),
      m_user(currentProcessStoreUser()),
      m_faults(faults ? faults : &m_defaultFaults),
      m_seams(std::move(seams))
{
    // The policy and the caller are checked before any folder is opened or created.
    if (!m_policy.portable)
        fail("policy is not portable");
    requireCallerIsCurrentUser(callerProcess, m_user);
    UniqueHandle appData =
        resolveLocalAppData(nullptr, m_seams.files, m_seams.localAppData ? &*m_seams.localAppData : nullptr);
    const auto disposition = create ? IndexComponentDisposition::openOrCreate : IndexComponentDisposition::openExisting;
    m_root = openIndexComponent(appData.get(), kStoreRootName, disposition, m_user, false, m_seams.files);
    // Without create, a missing root or index is not an error. The handles stay empty, and the
    // read methods then report that there is nothing stored.
    if (!m_root)
        return;
    if (create)
        windows::flushContainingDirectory(appData.get(), m_seams.files.files);
    // The index folder is named by the policy's binding digest, so policies with different
    // bindings do not see each other's transactions.
    m_index = openIndexComponent(m_root.get(), asciiWide(computeIndexBindingSha256(m_policy)), disposition, m_user,
                                 false, m_seams.files);
    if (m_index && create)
        windows::flushContainingDirectory(m_root.get(), m_seams.files.files);
}

WindowsPortableTransactionStore::~WindowsPortableTransactionStore()
{
    // Closes the child folder before its parent, whatever order the members are declared in.
    m_index = UniqueHandle();
    m_root = UniqueHandle();
}

UniqueHandle WindowsPortableTransactionStore::openTransactionDirectory(const std::string &transactionId,
                                                                       IndexComponentDisposition disposition)
{
    // Checked before the index, so a malformed ID throws even when the store is empty instead of
    // looking like a missing transaction.
    requireStoreTransactionId(transactionId);
    if (!m_index)
        return {};
    // Write access is asked for even on behalf of reads, since resolvePair may have to repair the
    // pair.
    return openIndexComponent(m_index.get(), asciiWide(transactionId), disposition, m_user, true, m_seams.files);
}

PairValidator WindowsPortableTransactionStore::recordValidator(const std::string &transactionId) const
{
    // Captures this, so the validator must not outlive the store; the ID is copied.
    return [this, transactionId](std::string_view bytes) {
        validatePortableRecord(m_policy, transactionId, bytes, kStoreSha);
    };
}

PairDecision WindowsPortableTransactionStore::recordDecision(const std::string &transactionId) const
{
    return [this, transactionId](std::string_view current, std::string_view candidate) {
        return decidePortableRecordForward(m_policy, transactionId, current, candidate, kStoreSha);
    };
}

namespace {

PairValidator claimValidator(const std::string &transactionId)
{
    return [transactionId](std::string_view bytes) { validatePortableClaim(transactionId, bytes); };
}

PairDecision claimDecision(const std::string &transactionId)
{
    return [transactionId](std::string_view current, std::string_view candidate) {
        return decidePortableClaimForward(transactionId, current, candidate);
    };
}

} // namespace

void WindowsPortableTransactionStore::createRecord(const std::string &transactionId, const std::string &bytes)
{
    // createNew makes an ID usable once: a second creation fails on the folder itself, even if the
    // first was interrupted before its record was complete.
    UniqueHandle folder = openTransactionDirectory(transactionId, IndexComponentDisposition::createNew);
    if (!folder)
        fail("transaction directory is unavailable");
    m_faults->inject(0);
    if (windows::relativeEntryExists(folder.get(), u"record.json", m_seams.files.files))
        fail("transaction ID already exists");
    writePair(folder.get(), u"record.json", u"record.next", bytes, kPortableRecordLimit, m_user,
              recordValidator(transactionId), recordDecision(transactionId), *m_faults, m_seams.files);
    windows::flushContainingDirectory(m_index.get(), m_seams.files.files);
}

void WindowsPortableTransactionStore::writeRecord(const std::string &transactionId, const std::string &bytes)
{
    UniqueHandle folder = openTransactionDirectory(transactionId, IndexComponentDisposition::openExisting);
    if (!folder)
        fail("transaction record is unavailable");
    // writePair alone would accept a first write into an empty folder, so an existing record is
    // demanded here. This keeps updating apart from creating.
    if (!resolvePair(folder.get(), u"record.json", u"record.next", kPortableRecordLimit, m_user.get(),
                     recordValidator(transactionId), recordDecision(transactionId), m_seams.files))
        fail("transaction record is unavailable");
    writePair(folder.get(), u"record.json", u"record.next", bytes, kPortableRecordLimit, m_user,
              recordValidator(transactionId), recordDecision(transactionId), *m_faults, m_seams.files);
}

std::optional<std::string> WindowsPortableTransactionStore::readRecord(const std::string &transactionId)
{
    // A missing index, folder or record all give nullopt, while a corrupt pair throws.
    UniqueHandle folder = openTransactionDirectory(transactionId, IndexComponentDisposition::openExisting);
    if (!folder)
        return std::nullopt;
    return resolvePair(folder.get(), u"record.json", u"record.next", kPortableRecordLimit, m_user.get(),
                       recordValidator(transactionId), recordDecision(transactionId), m_seams.files);
}

std::optional<std::string> WindowsPortableTransactionStore::readResolverClaim(const std::string &transactionId)
{
    UniqueHandle folder = openTransactionDirectory(transactionId, IndexComponentDisposition::openExisting);
    if (!folder)
        return std::nullopt;
    return resolvePair(folder.get(), u"resolver_claim.json", u"resolver_claim.next", kPortableClaimLimit,
                       m_user.get(), claimValidator(transactionId), claimDecision(transactionId), m_seams.files);
}

void WindowsPortableTransactionStore::writeResolverClaim(const std::string &transactionId, const std::string &bytes)
{
    UniqueHandle folder = openTransactionDirectory(transactionId, IndexComponentDisposition::openExisting);
    if (!folder)
        fail("resolver transaction is unavailable");
    // The claim is a separate pair in the same folder as the record. Unlike writeRecord, no
    // earlier claim is required, so the first one is written without a forward decision.
    writePair(folder.get(), u"resolver_claim.json", u"resolver_claim.next", bytes, kPortableClaimLimit, m_user,
              claimValidator(transactionId), claimDecision(transactionId), *m_faults, m_seams.files);
}

// ---- locators ------------------------------------------------------------

void openLocator(const std::string &transactionId, const HelperPolicy &policy,
                 const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess, const PortableStoreSeams &seams)
{
    PortableTransactionLocator locator;
    locator.transactionId = transactionId;
    locator.indexBindingSha256 = computeIndexBindingSha256(policy);
    locator.policyId = policy.policyId;
    locator.packageId = policy.applicationPackageId;
    locator.helperSha256 = endpoint.helperSha256;
    locator.policySha256 = endpoint.policySha256;
    // The binding between locator, policy and endpoint is checked before anything is created on
    // disk.
    requireLocatorEndpointBinding(locator, policy, endpoint, kStoreSha);

    const UserSid user = currentProcessStoreUser();
    requireCallerIsCurrentUser(callerProcess, user);
    std::wstring appDataPath;
    UniqueHandle appData =
        resolveLocalAppData(&appDataPath, seams.files, seams.localAppData ? &*seams.localAppData : nullptr);
    // The endpoint must name this user and this user's application data folder. The SID is
    // compared as exact text, the paths after normalising.
    if (endpoint.userSid != windows::asUtf16(user.text)
        || normalizePathForComparison(endpoint.storageRoot) != normalizePathForComparison(windows::asUtf16(appDataPath)))
        fail("portable transaction locator current-user root changed");

    // With openOrCreate each call returns a usable handle or throws, so the chain needs no empty
    // checks between levels.
    constexpr auto kOpenOrCreate = IndexComponentDisposition::openOrCreate;
    UniqueHandle root = openIndexComponent(appData.get(), kStoreRootName, kOpenOrCreate, user, false, seams.files);
    UniqueHandle locators = openIndexComponent(root.get(), kLocatorsName, kOpenOrCreate, user, false, seams.files);
    UniqueHandle folder =
        openIndexComponent(locators.get(), asciiWide(transactionId), kOpenOrCreate, user, false, seams.files);
    const PairValidator validator = [&](std::string_view bytes) { validatePortableLocator(transactionId, bytes); };
    const auto stored = resolvePair(folder.get(), u"locator.json", u"locator.next", kPortableLocatorLimit, user.get(),
                                    validator, kIdenticalDecision, seams.files);
    const std::string bytes = locator.serialize();
    if (stored) {
        // Compared byte for byte, so serialize must give the same text for the same fields.
        // Repeating the call with unchanged inputs then writes nothing, and any changed digest or
        // ID is refused.
        if (*stored != bytes)
            fail("portable transaction locator immutable binding changed");
        return;
    }
    NoWindowsPortableTransactionStoreFaultInjector faults;
    writePair(folder.get(), u"locator.json", u"locator.next", bytes, kPortableLocatorLimit, user, validator,
              kIdenticalDecision, faults, seams.files);
    windows::flushContainingDirectory(locators.get(), seams.files.files);
}

// ---- recovery callers ----------------------------------------------------

PortableRecoveryCallerClass classifyPortableRecoveryCaller(const HelperPolicy &policy, const std::string &transactionId,
                                                           std::string_view recordBytes,
                                                           const HelperExecutableIdentity &identity,
                                                           const std::wstring &callerPath,
                                                           bool sameRetainedFile) noexcept
{
    // The function is noexcept, so a malformed record, a bad conversion or any other exception
    // ends in rejected.
    try {
        validatePortableRecord(policy, transactionId, recordBytes, kStoreSha);
        const auto record = runtime::internal::JsonValue::parse(recordBytes);
        const auto journal = runtime::internal::TransactionJournal::parse(record.at("journalCanonical").asString());
        const std::u16string target = persistentUtf8ToWide(record.at("targetPathHint").asString());
        const auto &expected = journal.expectedPayloadIdentity;
        // The one path the caller may run from. A target of C:\Apps\Tool with the relative path
        // bin\tool.exe gives C:\Apps\Tool\bin\tool.exe.
        const std::u16string relaunch = target + u"\\" + expected.executableRelativePath;
        const auto same = [](std::u16string_view a, std::u16string_view b) {
            return normalizePathForComparison(a) == normalizePathForComparison(b);
        };
        // These conditions hold for both accepted classes. The path reported for the caller and
        // the final path of the examined executable must each match, so agreement of only one is
        // not enough.
        if (!policy.portable || !identity.isSigned || !sameRetainedFile
            || !runtime::internal::isSha256Hex(identity.sha256) || !same(relaunch, windows::asUtf16(callerPath))
            || !same(relaunch, windows::asUtf16(identity.finalPath)))
            return PortableRecoveryCallerClass::rejected;
        // Tested first, so an executable that meets both rules is classed as sealed. A signer of
        // another kind goes on to the test below.
        if (policy.allowedApplicationSigner.kind == "sha256" && identity.sha256 == policy.allowedApplicationSigner.value)
            return PortableRecoveryCallerClass::sealedApplication;
        // The hash and the publisher frozen in the journal must both match.
        if (identity.sha256 == expected.executableSha256
            && windows::asUtf16(identity.publisher) == persistentUtf8ToWide(expected.authenticodePublisher))
            return PortableRecoveryCallerClass::frozenGeneration;
    } catch (...) {
    }
    return PortableRecoveryCallerClass::rejected;
}

} // namespace vornel::helper
