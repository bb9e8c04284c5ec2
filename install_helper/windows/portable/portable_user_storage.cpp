/*
 * Resolves the local application data folder by walking to it from the drive root one handle at a
 * time, and creates folders and files whose descriptor is fixed at creation. resolveLocalAppData
 * supplies the first parent handle; the two public creators both pass through createExactUser,
 * which builds the SDDL text, creates the object and reads its descriptor back with
 * verifyExactUserSecurity before giving the handle out. The verification can also run alone on a
 * handle opened elsewhere. Nothing here keeps state between calls.
 */
#include "windows/portable/portable_user_storage.h"

#include "runtime/endpoint_record.h"
#include "windows/files/handle_relative_files.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace vornel::helper {

using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(std::string_view text)
{
    throw WindowsPortableUserStorageError(text);
}

// The last folder of the walk is asked for FILE_ADD_SUBDIRECTORY on top of this. SYNCHRONIZE has
// to stay, because the walk opens with FILE_SYNCHRONOUS_IO_NONALERT.
constexpr ACCESS_MASK kWalkAccess = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;

// A junction or directory link also carries the directory attribute, so the reparse attribute has
// to be tested as well.
bool plainDirectory(const windows::FileIdentity &identity)
{
    return identity.directory && (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::wstring knownLocalAppData()
{
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
    std::wstring path = SUCCEEDED(result) && raw ? std::wstring(raw) : std::wstring();
    // The buffer is to be freed whether or not the call succeeded, and CoTaskMemFree accepts null.
    CoTaskMemFree(raw);
    if (path.empty())
        fail("LocalAppData is unavailable");
    return path;
}

// FILE_CREATE makes an existing name an error, so an object with somebody else's descriptor is not
// adopted. Passing the descriptor into the creation leaves no moment in which inherited access
// applies. The requested access must include READ_CONTROL, since the read-back uses the new
// handle.
UniqueHandle createExactUser(HANDLE parent, std::u16string_view name, ACCESS_MASK access, ULONG shareAccess,
                             ULONG createOptions, ULONG attributes, const UserSid &user, bool directory,
                             const RestageSeams &seams)
{
    if (!user.get() || !IsValidSid(user.get()))
        fail(directory ? "atomic directory user is invalid" : "atomic file user is invalid");
    const std::wstring sddl = buildExactUserSddl(user.text, directory);
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr) || !raw)
        fail(directory ? "atomic directory security construction failed" : "atomic file security construction failed");
    // Owns the converted descriptor and must live until openRelative has used the raw pointer.
    const windows::LocalSecurityDescriptor descriptor(raw);
    UniqueHandle handle = windows::openRelative(parent, name, access, shareAccess, FILE_CREATE,
                                                createOptions | (directory ? FILE_DIRECTORY_FILE : 0), attributes,
                                                raw, seams.files);
    verifyExactUserSecurity(handle.get(), user.get(), directory, seams);
    return handle;
}

} // namespace

// Gives back a copy of the SID, so the system's buffer is released here. storageError selects the
// exception type: the storage error, or a plain std::runtime_error for callers outside the
// storage.
std::vector<unsigned char> convertSidString(const std::wstring &sid, std::string_view invalidText,
                                            std::string_view copyText, bool storageError)
{
    const auto raise = [&](std::string_view text) -> void {
        if (storageError)
            fail(text);
        throw std::runtime_error(std::string(text));
    };
    PSID raw = nullptr;
    if (sid.empty() || !ConvertStringSidToSidW(sid.c_str(), &raw) || !raw) {
        raise(invalidText);
        return {};
    }
    std::vector<unsigned char> bytes;
    if (IsValidSid(raw)) {
        bytes.resize(GetLengthSid(raw));
        if (!CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), raw))
            bytes.clear();
    }
    // Validity is noted before LocalFree, and both errors are raised after it, so the buffer is
    // freed on the failing paths too. Empty bytes with a valid SID mean that CopySid failed.
    const bool valid = IsValidSid(raw);
    LocalFree(raw);
    if (!valid)
        raise(invalidText);
    if (bytes.empty())
        raise(copyText);
    return bytes;
}

std::wstring sidToString(PSID sid)
{
    if (!sid || !IsValidSid(sid))
        return {};
    LPWSTR raw = nullptr;
    if (!ConvertSidToStringSidW(sid, &raw) || !raw)
        return {};
    std::wstring text(raw);
    LocalFree(raw);
    return text;
}

// Opens each ancestor separately, because opening the whole path at once would follow a link in
// the middle unseen. The final path of the last handle is then compared with the path that was
// asked for.
UniqueHandle resolveLocalAppData(std::wstring *path, const RestageSeams &seams, const std::wstring *knownFolderOverride)
{
    const std::wstring known = knownFolderOverride ? *knownFolderOverride : knownLocalAppData();
    const std::u16string normal = lexicallyNormalPath(windows::asUtf16(known));
    const bool driveForm = normal.size() > 3 && normal[1] == u':'
        && ((normal[0] >= u'A' && normal[0] <= u'Z') || (normal[0] >= u'a' && normal[0] <= u'z'))
        && isPathSeparator(normal[2]) && !isPathSeparator(normal[3]);
    if (!driveForm)
        fail("LocalAppData is not on a fixed local volume");
    // The backslash matters: C: alone would mean the current directory of that drive.
    const std::wstring root = std::wstring(windows::asWide(normal.substr(0, 2))) + L"\\";
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. With
    // FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, so plainDirectory can see it.
    UniqueHandle current(CreateFileW(root.c_str(), SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!current)
        fail("LocalAppData volume cannot open");
    if (!plainDirectory(windows::queryFileIdentity(current.get(), seams.files)))
        fail("LocalAppData volume is not a plain directory");

    std::vector<std::u16string> components;
    std::u16string part;
    const std::u16string relative = normal.substr(3);
    for (std::size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || isPathSeparator(relative[i])) {
            if (part.empty() || part == u"." || part == u"..") {
                if (!(i == relative.size() && part.empty() && !components.empty()))
                    fail("LocalAppData component is invalid");
            } else {
                components.push_back(part);
            }
            part.clear();
        } else {
            part.push_back(relative[i]);
        }
    }
    if (components.empty())
        fail("LocalAppData path is incomplete");
    for (std::size_t i = 0; i < components.size(); ++i) {
        // Only the last folder needs the right to add subfolders; asking for it on ancestors,
        // where a user may lack it, would fail the walk.
        const bool last = i + 1 == components.size();
        UniqueHandle next = windows::openRelative(
            current.get(), components[i], kWalkAccess | (last ? FILE_ADD_SUBDIRECTORY : 0),
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr, seams.files);
        if (!plainDirectory(windows::queryFileIdentity(next.get(), seams.files)))
            fail("LocalAppData ancestor is not plain");
        current = std::move(next);
    }

    std::wstring final(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(current.get(), final.data(), 32768, 0);
    // On success the length excludes the terminator; a buffer that is too small yields the needed
    // size instead, which is above 32767 here.
    if (length == 0 || length > 32767)
        fail("final path is unavailable");
    final.resize(length);
    const std::u16string finalNormal = lexicallyNormalPath(windows::asUtf16(final));
    if (normalizePathForComparison(normal) != normalizePathForComparison(finalNormal))
        fail("LocalAppData retained identity changed");
    if (path)
        *path = std::wstring(windows::asWide(finalNormal));
    return current;
}

std::wstring buildExactUserSddl(const std::wstring &sid, bool directory)
{
    // The bytes are not needed; the call proves that the text is a single SID before it is pasted
    // into the SDDL, where other text could add entries of its own.
    convertSidString(sid, "SID is invalid", "SID copy failed", true);
    // OICI lets files and folders created below inherit both entries. A file has no children, so
    // its entries carry no flags, and verifyExactUserSecurity expects the same difference.
    if (directory)
        return L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
    return L"O:" + sid + L"G:" + sid + L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)";
}

UniqueHandle createExactUserDirectory(HANDLE parent, std::u16string_view name, ACCESS_MASK access, ULONG shareAccess,
                                      ULONG createOptions, ULONG attributes, const UserSid &user,
                                      const RestageSeams &seams)
{
    return createExactUser(parent, name, access, shareAccess, createOptions, attributes, user, true, seams);
}

UniqueHandle createExactUserFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access, ULONG shareAccess,
                                 ULONG createOptions, ULONG attributes, const UserSid &user, const RestageSeams &seams)
{
    return createExactUser(parent, name, access, shareAccess, createOptions, attributes, user, false, seams);
}

// Collects the facts as text and leaves the verdict to checkExactUserDacl, whose refusal must
// arrive as an exception because no result is looked at.
void verifyExactUserSecurity(HANDLE handle, PSID user, bool directory, const RestageSeams &seams)
{
    std::vector<unsigned char> buffer;
    if (windows::readFileSecurityDescriptor(handle, buffer, seams) != ERROR_SUCCESS || buffer.empty())
        fail("security descriptor readback failed");
    // The owner, group and DACL pointers obtained below point into this buffer, so it has to
    // outlive them.
    const PSECURITY_DESCRIPTOR descriptor = buffer.data();
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    // A missing or null DACL grants everyone full access, so it is refused here and not treated as
    // an empty list.
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner
        || !GetSecurityDescriptorGroup(descriptor, &group, &defaulted) || !group
        || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        fail("security descriptor readback failed");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision))
        fail("DACL control readback failed");
    std::vector<ExactUserAce> aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        if (!GetAce(dacl, i, &raw) || !raw)
            fail("DACL is unreadable");
        const auto *header = static_cast<const ACE_HEADER *>(raw);
        // Object entries place further fields before the SID, so reading them through SidStart
        // would give a wrong one.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            fail("DACL contains unsupported ACE type");
        // Allowed and denied ACEs share one layout.
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        const std::wstring sid = sidToString(const_cast<DWORD *>(&ace->SidStart));
        if (sid.empty())
            fail("SID conversion failed");
        // Narrowing character by character loses nothing, since SID strings are plain ASCII.
        aces.push_back({std::string(sid.begin(), sid.end()), ace->Mask, header->AceFlags,
                        header->AceType == ACCESS_ALLOWED_ACE_TYPE});
    }
    const std::wstring groupText = sidToString(group);
    const std::wstring ownerText = sidToString(owner);
    const std::wstring userText = sidToString(user);
    if (groupText.empty() || ownerText.empty() || userText.empty())
        fail("SID conversion failed");
    checkExactUserDacl(std::string(userText.begin(), userText.end()), std::string(ownerText.begin(), ownerText.end()),
                       std::string(groupText.begin(), groupText.end()), (control & SE_DACL_PROTECTED) != 0,
                       kExactUserAccessMask, directory ? kExactUserDirectoryAceFlags : kExactUserFileAceFlags, aces);
}

} // namespace vornel::helper
