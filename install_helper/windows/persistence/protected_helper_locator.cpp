/*
 * Keeps endpoint records in registry keys whose names come from a hash pair or a transaction ID,
 * and refuses to work with a key that others could alter. A load or store first builds the key
 * path from checked input, then openOrCreateKey opens the key and audits its owner and DACL before
 * a handle is returned, and then the Record value is read or written. Stored records are treated
 * as immutable: storing an equal record again succeeds without a write, and a different one is
 * refused. Refusals go through refuse, which throws, so callers see a missing record as an empty
 * result and a bad one as an exception.
 */
#include "windows/persistence/protected_helper_locator.h"

#include "runtime/identifier_formats.h"
#include "runtime/utf16.h"
#include "windows/front/helper_services.h"

namespace vornel::helper::WindowsProtectedHelperLocator {

namespace {

[[noreturn]] void refuse(const char *message)
{
    throw WindowsProtectedHelperLocatorError(message);
}

// Owner and group are Administrators, and the P flag stops inheritance from the parent key. SYSTEM
// and Administrators get full access and Authenticated Users get read. auditKeyDescriptor demands
// these same grants, so a change here must be matched there, or newly created keys will fail their
// own audit.
constexpr const wchar_t *kLocatorKeyDescriptor = L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)";
// A single bit of this mask granted to a SID other than SYSTEM or Administrators is enough for the
// audit to refuse the key.
constexpr ACCESS_MASK kKeyChangingRights = 0xD0006;
constexpr std::size_t kMaxRecordBytes = 131072;

std::wstring locatorSha256(const std::string &bytes)
{
    std::string digest;
    try {
        // Failures of the hash are turned into the locator's own error. Widening the digest
        // character by character below is sound because hex digits are ASCII.
        digest = cngSha256Hex(bytes);
    } catch (const std::exception &) {
        refuse("protected helper locator SHA-256 failed");
    }
    return std::wstring(digest.begin(), digest.end());
}

bool sidEquals(PSID a, WellKnownSid &b)
{
    return EqualSid(a, b.get()) != FALSE;
}

} // namespace

std::wstring endpointKeyPath(const std::string &packageId, const std::u16string &helperPath)
{
    if (!isAbsoluteWindowsPath(helperPath))
        refuse("protected helper endpoint path is not absolute");
    // Hashing the comparison form instead of the given spelling gives one key to all spellings
    // that normalize alike. loadEndpoint compares paths in the same form.
    const std::u16string comparison = normalizePathForComparison(helperPath);
    if (comparison.empty() || comparison.size() > 2147483647u)
        refuse("protected helper locator path is invalid");
    const auto utf8 = utf16ToUtf8(comparison);
    if (!utf8)
        refuse("protected helper locator path is invalid");
    if (utf8->empty())
        refuse("protected helper endpoint path identity is invalid");
    const std::wstring pathDigest = locatorSha256(*utf8);
    if (!runtime::internal::isPackageIdentifier(packageId))
        refuse("protected helper endpoint package ID is invalid");
    // The package ID is hashed exactly as given, without the normalization applied to the path.
    // Changing either hash input would make endpoints that are already registered unreachable.
    return L"SOFTWARE\\Vornel\\Endpoints\\" + locatorSha256(packageId) + L"\\" + pathDigest;
}

std::wstring transactionEndpointKeyPath(const std::string &transactionId)
{
    // The ID becomes a key name unhashed, so this check is what keeps separators and other
    // characters out of the path. It also fixes one lowercase spelling per ID and makes the
    // widening below correct.
    if (!runtime::internal::isLowercaseUuidV4(transactionId))
        refuse("protected transaction endpoint ID is invalid");
    return L"SOFTWARE\\Vornel\\TransactionEndpoints\\" + std::wstring(transactionId.begin(), transactionId.end());
}

void auditKeyDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    // Both pointers point into the descriptor, so it must outlive this function's use of them.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (!descriptorOwnerAndDacl(descriptor, owner, dacl))
        refuse("protected helper locator DACL is unavailable");
    WellKnownSid system, administrators, authenticatedUsers;
    if (!system.build(WinLocalSystemSid) || !administrators.build(WinBuiltinAdministratorsSid)
        || !authenticatedUsers.build(WinAuthenticatedUserSid))
        refuse("protected helper locator trusted SID construction failed");
    // The owner matters as much as the entries, because a key's owner can rewrite its DACL. An
    // unprotected DACL is refused since entries could later flow in from the parent key.
    if ((!sidEquals(owner, system) && !sidEquals(owner, administrators)) || !isDaclProtected(descriptor))
        refuse("protected helper locator owner or DACL is invalid");
    if (dacl->AceCount == 0)
        refuse("protected helper locator DACL is incomplete");
    bool systemFull = false, administratorsFull = false, usersRead = false, untrusted = false;
    // The walk just gathers flags, and the verdict comes after it. The fault has to be tested
    // first, because a walk that stopped early has seen only part of the DACL.
    const DaclWalkFault fault = forEachAllowedKeyEntry(dacl, [&](PSID sid, ACCESS_MASK mask) {
        const bool isSystem = sidEquals(sid, system);
        const bool isAdministrators = sidEquals(sid, administrators);
        if ((mask & kKeyChangingRights) != 0 && !isSystem && !isAdministrators)
            untrusted = true;
        // Full access must come from one entry: rights split over two entries for the same SID are
        // not added up.
        const bool full = (mask & KEY_ALL_ACCESS) == KEY_ALL_ACCESS;
        systemFull = systemFull || (isSystem && full);
        administratorsFull = administratorsFull || (isAdministrators && full);
        // Within the bits 0xF001F the grant must be exactly KEY_READ (0x20019). KEY_ALL_ACCESS
        // (0xF003F) masks to 0xF001F and so does not count as the read grant, while bits outside
        // the mask are ignored.
        usersRead = usersRead || (sidEquals(sid, authenticatedUsers) && (mask & 0xF001F) == KEY_READ);
    });
    if (fault == DaclWalkFault::unreadable)
        refuse("protected helper locator DACL is unreadable");
    if (fault == DaclWalkFault::unsupported)
        refuse("protected helper locator DACL authority is unsupported");
    if (untrusted)
        refuse("protected helper locator grants untrusted write authority");
    if (!systemFull || !administratorsFull || !usersRead)
        refuse("protected helper locator DACL is incomplete");
}

void auditKeySecurity(HKEY key)
{
    const LocalSecurityDescriptor descriptor = readKeyDescriptor(key);
    if (!descriptor.get())
        refuse("protected helper locator DACL is unavailable");
    auditKeyDescriptor(descriptor.get());
}

UniqueKey openOrCreateKey(const std::wstring &path, bool create, bool *created)
{
    HKEY raw = nullptr;
    if (create) {
        const LocalSecurityDescriptor descriptor = descriptorFromSddl(kLocatorKeyDescriptor);
        if (!descriptor.get())
            refuse("protected helper locator DACL construction failed");
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        DWORD disposition = 0;
        // RegCreateKeyExW opens the key when it already exists and then ignores the supplied
        // descriptor, which is why the audit below runs for opened and created keys alike.
        // READ_CONTROL is requested so that the audit can read the descriptor.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            READ_CONTROL | KEY_WOW64_64KEY | KEY_SET_VALUE | KEY_QUERY_VALUE, &attributes, &raw,
                            &disposition)
            != ERROR_SUCCESS)
            refuse("protected helper locator cannot be created");
        if (created)
            *created = disposition == REG_CREATED_NEW_KEY;
    } else {
        const LONG status =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | KEY_WOW64_64KEY | KEY_QUERY_VALUE, &raw);
        if (status == ERROR_FILE_NOT_FOUND)
            return {};
        if (status != ERROR_SUCCESS)
            refuse("protected helper locator is unavailable");
    }
    // Ownership is taken before the audit, so the handle is closed when the audit throws.
    UniqueKey key(raw);
    if (key)
        auditKeySecurity(key.get());
    return key;
}

std::optional<ProtectedHelperEndpointRecord> readRecord(HKEY key)
{
    std::string bytes;
    // The two refusing cases need no break because refuse does not return. A missing value is the
    // one outcome reported as an empty result, and each caller decides what that means.
    switch (readRegistryBinary(key, L"Record", kMaxRecordBytes, bytes)) {
    case RegistryValueRead::missing:
        return std::nullopt;
    case RegistryValueRead::invalid:
        refuse("protected helper locator record is invalid");
    case RegistryValueRead::readFailed:
        refuse("protected helper locator record read failed");
    case RegistryValueRead::ok:
        break;
    }
    return ProtectedHelperEndpointRecord::parse(bytes);
}

void writeRecord(HKEY key, const ProtectedHelperEndpointRecord &record, const RegistryFaultInjector &faults,
                 std::string_view written, std::string_view flushed)
{
    if (!writeRegistryBinaryDurably(key, L"Record", record.serialize(), faults, written, flushed))
        refuse("protected helper locator record flush failed");
}

void registerEndpoint(const ProtectedHelperEndpointRecord &record, const RegistryFaultInjector &faults)
{
    // Validation comes before the key is created, so a record it throws on leaves no empty key
    // behind.
    record.validate();
    bool created = false;
    UniqueKey key = openOrCreateKey(endpointKeyPath(record.packageId, record.helperPath), true, &created);
    if (!key)
        refuse("protected helper endpoint creation failed");
    if (created)
        faults.hit(checkpoint::kEndpointKeyCreated);
    // An existing key without a record, as left by a run that ended between key creation and
    // write, falls through and is written now. bindTransactionEndpoint refuses that same state.
    if (!created) {
        if (const auto existing = readRecord(key.get())) {
            if (!existing->equals(record))
                refuse("protected helper endpoint immutable binding changed");
            return;
        }
    }
    writeRecord(key.get(), record, faults);
    // Reading back through the parser confirms that what was stored still parses to an equal
    // record.
    const auto readBack = readRecord(key.get());
    if (!readBack || !readBack->equals(record))
        refuse("protected helper endpoint durable readback failed");
}

std::optional<ProtectedHelperEndpointRecord> loadEndpoint(const std::string &packageId,
                                                          const std::u16string &helperPath)
{
    UniqueKey key = openOrCreateKey(endpointKeyPath(packageId, helperPath), false);
    if (!key)
        return std::nullopt;
    auto record = readRecord(key.get());
    if (!record)
        return std::nullopt;
    // The key name is derived from hashes, so the record inside must name the same package and
    // path. The paths are compared normalized because the record may hold another spelling than
    // the caller's.
    if (record->packageId != packageId
        || normalizePathForComparison(record->helperPath) != normalizePathForComparison(helperPath))
        refuse("protected helper endpoint package binding changed");
    return record;
}

std::optional<ProtectedHelperEndpointRecord> loadTransactionEndpoint(const std::string &transactionId)
{
    UniqueKey key = openOrCreateKey(transactionEndpointKeyPath(transactionId), false);
    if (!key)
        return std::nullopt;
    return readRecord(key.get());
}

void bindTransactionEndpoint(const std::string &transactionId, const ProtectedHelperEndpointRecord &record,
                             const RegistryFaultInjector &faults)
{
    record.validate();
    bool created = false;
    UniqueKey key = openOrCreateKey(transactionEndpointKeyPath(transactionId), true, &created);
    if (!key)
        refuse("protected transaction endpoint creation failed");
    if (!created) {
        // A key left without its record is refused too: the binding is
        // written once, by the process that created the key.
        const auto existing = readRecord(key.get());
        if (!existing || !existing->equals(record))
            refuse("protected transaction endpoint binding changed");
        return;
    }
    // A process that ends here leaves a key without a record, and a later bind of the same
    // transaction ID then refuses it.
    faults.hit(checkpoint::kBindingKeyCreated);
    writeRecord(key.get(), record, faults, checkpoint::kBindingWritten, checkpoint::kBindingFlushed);
}

} // namespace vornel::helper::WindowsProtectedHelperLocator
