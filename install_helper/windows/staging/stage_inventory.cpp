/*
 * Compares a staged directory tree with the provenance file stored at its top.
 * verifyStagedInventory drives the rest: it loads and digests the provenance, checks that digest
 * against the expected one, then walks the disk and compares the entries found with those listed.
 * The digest check has to come first, because only then do the listed entries have the expected
 * digest behind them. The root passes through canonicalRealDirectory in both the load and the
 * walk, and file access below it uses extended-length paths.
 */
#include "windows/staging/stage_inventory.h"

#include "runtime/identifier_formats.h"
#include "runtime/stage_provenance_document.h"
#include "runtime/utf16.h"
#include "windows/files/unique_handle.h"

#include <stdexcept>

namespace vornel::windows {

namespace rt = runtime::internal;

namespace {

constexpr DWORD kReadBlock = 1u << 20;

[[noreturn]] void refuse(const char *message)
{
    throw std::runtime_error(message);
}

DWORD attributesOf(const StageInventorySeams &seams, const std::wstring &path, DWORD reported)
{
    return seams.attributes ? seams.attributes(path, reported) : reported;
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The extended-length form of an absolute path, so that deep stages are
// walked past MAX_PATH.
std::wstring extendedPath(const std::wstring &path)
{
    // A path that already carries the prefix is kept, since a second one would make it invalid.
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    // A UNC path loses its two leading separators to the longer prefix: \\server\share\s becomes
    // \\?\UNC\server\share\s. Windows does not normalize prefixed paths, so the input must already
    // be absolute with backslashes, as GetFullPathNameW returns it.
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

// Both character types have 16 bits on Windows, so the name is viewed in place. A name that does
// not convert is refused instead of being altered, because an altered name could match an entry it
// does not belong to.
std::string strictUtf8(std::wstring_view name)
{
    auto utf8 = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(name.data()), name.size()));
    if (!utf8)
        refuse("Invalid UTF-16 staged path.");
    return std::move(*utf8);
}

// Closes the search on every way out of a loop pass, including a refusal thrown in the middle of
// an enumeration.
struct FindClose_ {
    HANDLE handle;
    ~FindClose_()
    {
        if (handle != INVALID_HANDLE_VALUE)
            FindClose(handle);
    }
};

// Feeds a whole file to a fresh digest in pieces; returns its length.
std::int64_t digestFile(const std::wstring &path, const Sha256StreamFunction &sha256, std::string &hexDigest)
{
    // Sharing only reads keeps others from opening the file for writing or deletion while it is
    // digested, and the open fails if someone already has it open that way. The reparse flag opens
    // a link itself instead of its target, should the entry have been swapped since it was
    // enumerated.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        refuse("Unable to read staged file.");
    auto hasher = sha256();
    std::vector<char> block(kReadBlock);
    std::int64_t length = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block.data(), kReadBlock, &got, nullptr))
            refuse("Unable to read staged file.");
        if (got == 0)
            break;
        hasher->update(std::string_view(block.data(), got));
        // The length is counted from the bytes digested, not queried separately, so length and
        // digest describe the same read.
        length += got;
    }
    hexDigest = rt::hexEncodeLower(hasher->finish());
    return length;
}

// Holds the entire file in memory, which lets the provenance be parsed and digested from one and
// the same read.
std::string readWholeFile(const std::wstring &path)
{
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        refuse("Unable to read staged file.");
    std::string bytes;
    std::vector<char> block(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block.data(), DWORD(block.size()), &got, nullptr))
            refuse("Unable to read staged file.");
        if (got == 0)
            break;
        bytes.append(block.data(), got);
    }
    return bytes;
}

} // namespace

std::wstring canonicalRealDirectory(const std::wstring &path, std::string_view label, const StageInventorySeams &seams)
{
    // The attributes are taken without following a link, so a junction at the root shows its
    // reparse flag and is refused. INVALID_FILE_ATTRIBUTES has all bits set, including the
    // directory bit, and so is tested on its own.
    const DWORD attributes = attributesOf(seams, path, GetFileAttributesW(path.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
        || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw std::runtime_error(std::string(label) + " must be a real non-reparse directory.");
    // The sizing call counts the terminator and the second call does not: C:\stage gives 9, then
    // 8. A length that is not below size means the result did not fit, for instance because the
    // current directory changed in between.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(path.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size)
        throw std::runtime_error("Unable to canonicalize " + std::string(label) + ".");
    full.resize(length);
    // Trailing separators go, except the one that belongs to a drive root.
    while (full.size() > 1 && isSeparator(full.back()) && !(full.size() == 3 && full[1] == L':'))
        full.pop_back();
    if (full.empty())
        throw std::runtime_error("Unable to canonicalize " + std::string(label) + ".");
    return full;
}

StageProvenanceFile readStageProvenance(const std::wstring &stageRoot, bool requireNonceBinding,
                                        const StageInventorySeams &seams)
{
    const std::wstring root = canonicalRealDirectory(stageRoot, "Stage root", seams);
    StageProvenanceFile file;
    file.bytes = readWholeFile(extendedPath(root) + L"\\" + std::wstring(rt::kStageProvenanceFileName.begin(),
                                                                          rt::kStageProvenanceFileName.end()));
    // The provenance reader gets the name of the stage directory to check the nonce binding
    // against: for C:\work\stage-1 that is stage-1. Renaming the directory therefore matters when
    // requireNonceBinding is set.
    std::wstring lastComponent = root;
    const std::size_t separator = lastComponent.find_last_of(L"\\/");
    if (separator != std::wstring::npos)
        lastComponent.erase(0, separator + 1);
    file.provenance = rt::readStageProvenanceBytes(file.bytes, requireNonceBinding, strictUtf8(lastComponent));
    return file;
}

LoadedStageProvenance loadStageProvenance(const std::wstring &stageRoot, const Sha256StreamFunction &sha256,
                                          const StageInventorySeams &seams)
{
    if (!sha256)
        throw std::invalid_argument("Stage SHA-256 is required.");
    StageProvenanceFile file = readStageProvenance(stageRoot, true, seams);
    LoadedStageProvenance loaded;
    // Only the base part is moved in; the digest field of the derived type is filled next.
    static_cast<StageProvenance &>(loaded) = std::move(file.provenance);
    // Digests the bytes that were parsed, not a second read, so the digest and the entries cannot
    // come from different file contents.
    loaded.provenanceSha256 = rt::sha256HexWith(sha256, file.bytes);
    return loaded;
}

std::vector<StageInventoryEntry> collectStagedInventory(const std::wstring &stageRoot,
                                                        const Sha256StreamFunction &sha256,
                                                        const StageInventorySeams &seams)
{
    if (!sha256)
        throw std::invalid_argument("Stage SHA-256 is required.");
    const std::wstring root = canonicalRealDirectory(stageRoot, "Stage root", seams);
    std::vector<StageInventoryEntry> entries;
    // An explicit stack instead of recursion: a deep stage cannot exhaust
    // the helper's thread stack.
    struct Pending {
        // Extended-length form, used for the system calls.
        std::wstring path;
        // UTF-8 path below the root with forward slashes, as the inventory lists it; empty for the
        // root itself.
        std::string relative;
    };
    std::vector<Pending> pending{{extendedPath(root), std::string()}};
    while (!pending.empty()) {
        const Pending directory = std::move(pending.back());
        pending.pop_back();
        WIN32_FIND_DATAW data;
        FindClose_ search{FindFirstFileExW((directory.path + L"\\*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)};
        if (search.handle == INVALID_HANDLE_VALUE) {
            // A directory normally yields at least "." and "..", but the root of an empty volume
            // has neither and reports no file found; that counts as empty.
            if (GetLastError() == ERROR_FILE_NOT_FOUND)
                continue;
            refuse("Unable to enumerate staged directory.");
        }
        for (;;) {
            const std::wstring name(data.cFileName);
            if (name != L"." && name != L"..") {
                const std::string utf8 = strictUtf8(name);
                // For the directory bin and the name app.exe this gives bin/app.exe; directly
                // below the root it is the bare name.
                const std::string relative = directory.relative.empty() ? utf8 : directory.relative + "/" + utf8;
                // The relative path is compared, not the name, so only the provenance file at the
                // top is left out. A file of the same name in a subdirectory is inventoried like
                // any other.
                if (relative != rt::kStageProvenanceFileName) {
                    const std::wstring path = directory.path + L"\\" + name;
                    const DWORD attributes = attributesOf(seams, path, data.dwFileAttributes);
                    // Tested before the directory bit because a junction carries both; it must
                    // never reach the pending stack, or the walk would leave the stage.
                    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                        refuse("Staged reparse points are unsafe.");
                    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                        // Directories get entries of their own, so an added or missing empty
                        // directory also changes the inventory.
                        entries.push_back(StageInventoryEntry{relative, "directory", 0, "", ""});
                        pending.push_back(Pending{path, relative});
                    } else {
                        StageInventoryEntry entry{relative, "file", 0, "", ""};
                        entry.length = digestFile(path, sha256, entry.sha256);
                        entries.push_back(std::move(entry));
                    }
                }
            }
            if (!FindNextFileW(search.handle, &data)) {
                // An enumeration that stops early could hide an added file.
                if (GetLastError() != ERROR_NO_MORE_FILES)
                    refuse("Unable to enumerate staged directory.");
                break;
            }
        }
    }
    // The walk order depends on the file system and on the stack, so the entries need a fixed
    // order before they can be compared.
    rt::sortInventoryEntries(entries);
    return entries;
}

LoadedStageProvenance verifyStagedInventory(const std::wstring &stageRoot, std::string_view expectedProvenanceSha256,
                                            const Sha256StreamFunction &sha256, const StageInventorySeams &seams)
{
    // A malformed expected digest is refused before the disk is touched.
    if (!rt::isSha256Hex(expectedProvenanceSha256))
        refuse("Expected stage provenance SHA-256 is invalid.");
    LoadedStageProvenance loaded = loadStageProvenance(stageRoot, sha256, seams);
    if (loaded.provenanceSha256 != expectedProvenanceSha256)
        refuse("Stage provenance marker digest changed.");
    const std::vector<StageInventoryEntry> found = collectStagedInventory(stageRoot, sha256, seams);
    // Vector comparison needs the same count, order and entry values, so an extra, missing or
    // altered object is refused alike.
    if (found != loaded.entries)
        refuse("Staged update inventory changed.");
    return loaded;
}

} // namespace vornel::windows
