/*
 * Turns the JSON text of a stage's provenance record into a checked StageProvenance and back
 * again. Reading raw bytes runs in a fixed order: parse the JSON, check each member and entry,
 * write the result out again and compare it with the input, then optionally tie the nonce to the
 * directory name. The writer therefore defines what the reader accepts, and a change to one must
 * be matched in the other. No state is kept between calls, and a refusal is an exception, so no
 * partly filled record reaches the caller.
 */
#include "runtime/stage_provenance_document.h"

#include "runtime/identifier_formats.h"

#include <algorithm>
#include <stdexcept>

namespace vornel::runtime::internal {

namespace {

[[noreturn]] void refuse(const char *message)
{
    throw std::runtime_error(message);
}

bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The caller's noun becomes part of the message, so "symlink target" gives "Invalid symlink
// target.".
void requireRelativePath(std::string_view path, const char *what)
{
    if (!isStageRelativePath(path))
        throw std::runtime_error(std::string("Invalid ") + what + ".");
}

} // namespace

bool isStageRelativePath(std::string_view path) noexcept
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    if (path.find('\\') != std::string_view::npos)
        return false;
    // Refuses "C:" and "C:x", which have no separator but would still leave the stage root on
    // Windows. A colon in any other position, as in "ab:c", passes.
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':')
        return false;
    std::size_t start = 0;
    // The bound includes path.size() so that an empty last component would still be examined. For
    // "a/b" the components start at 0 and 2, then start becomes 4, which exceeds the size 3 and
    // ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

StageProvenance parseStageProvenance(const JsonValue &document)
{
    // The version is checked first, so a document of another schema is refused as such and not for
    // a member it lacks.
    if (document.at("schemaVersion").asInteger() != 1)
        refuse("Unsupported stage provenance schema.");

    StageProvenance provenance;
    provenance.nonce = document.at("nonce").asString();
    provenance.packageId = document.at("packageId").asString();
    provenance.descriptorSha256 = document.at("descriptorSha256").asString();
    provenance.artifactSha256 = document.at("artifactSha256").asString();
    if (!isLowercaseUuidV4(provenance.nonce) || provenance.packageId.empty()
        || !isSha256Hex(provenance.descriptorSha256) || !isSha256Hex(provenance.artifactSha256))
        refuse("Stage provenance identity is invalid.");

    const JsonValue::Array &entries = document.at("entries").asArray();
    provenance.entries.reserve(entries.size());
    for (const JsonValue &element : entries) {
        StageInventoryEntry entry;
        entry.path = element.at("path").asString();
        entry.kind = element.at("kind").asString();
        entry.length = element.at("length").asInteger();
        // Must run before the order check and before the entry is stored, because the next entry
        // is compared with the stored one.
        requireRelativePath(entry.path, "provenance path");
        // Strictly ascending byte order also rules out repeats.
        if (!provenance.entries.empty() && !(provenance.entries.back().path < entry.path))
            refuse("Stage provenance entries are not unique and sorted.");

        // Presence alone is recorded here, so a kind can refuse a member it must not carry
        // whatever that member holds.
        const bool hasSha = element.find("sha256") != nullptr;
        const bool hasTarget = element.find("target") != nullptr;
        if (entry.kind == "file") {
            entry.sha256 = element.at("sha256").asString();
            if (entry.length < 0 || !isSha256Hex(entry.sha256) || hasTarget)
                refuse("Stage provenance file entry is invalid.");
        } else if (entry.kind == "directory") {
            if (entry.length != 0 || hasSha || hasTarget)
                refuse("Stage provenance directory entry is invalid.");
        } else if (entry.kind == "symlink") {
            entry.target = element.at("target").asString();
            // A link target obeys the same rule as an entry path, so "../x" and "/x" are both
            // refused.
            requireRelativePath(entry.target, "symlink target");
            if (entry.length != 0 || hasSha)
                refuse("Stage provenance symlink entry is invalid.");
        } else {
            refuse("Unsupported stage provenance entry.");
        }
        provenance.entries.push_back(std::move(entry));
    }
    return provenance;
}

JsonValue serializeStageProvenance(const StageProvenance &provenance)
{
    JsonValue::Array entries;
    entries.reserve(provenance.entries.size());
    for (const StageInventoryEntry &entry : provenance.entries) {
        JsonValue::Object object;
        object.emplace("kind", JsonValue::fromString(entry.kind));
        object.emplace("length", JsonValue::fromInteger(entry.length));
        object.emplace("path", JsonValue::fromString(entry.path));
        // The kind decides which optional member is written, mirroring the reader. A file entry
        // with an empty digest would still get a "sha256" member, which the reader then refuses.
        if (entry.kind == "file")
            object.emplace("sha256", JsonValue::fromString(entry.sha256));
        if (entry.kind == "symlink")
            object.emplace("target", JsonValue::fromString(entry.target));
        entries.push_back(JsonValue::fromObject(std::move(object)));
    }
    JsonValue::Object document;
    document.emplace("artifactSha256", JsonValue::fromString(provenance.artifactSha256));
    document.emplace("descriptorSha256", JsonValue::fromString(provenance.descriptorSha256));
    document.emplace("entries", JsonValue::fromArray(std::move(entries)));
    document.emplace("nonce", JsonValue::fromString(provenance.nonce));
    document.emplace("packageId", JsonValue::fromString(provenance.packageId));
    document.emplace("schemaVersion", JsonValue::fromInteger(1));
    return JsonValue::fromObject(std::move(document));
}

StageProvenance readStageProvenanceBytes(std::string_view bytes, bool requireNonceBinding,
                                         std::string_view stageRootName)
{
    StageProvenance provenance = parseStageProvenance(JsonValue::parse(bytes));
    // The parser ignores members it does not know, and this comparison catches them: they are lost
    // on rewriting, so the bytes differ. Extra white space is refused the same way.
    if (JsonValue::serialize(serializeStageProvenance(provenance)) != bytes)
        refuse("Stage provenance marker is not canonical or nonce-bound.");
    if (requireNonceBinding) {
        // Works on a copy reduced to its last component: "C:\tmp\vornel_stage_N" becomes
        // "vornel_stage_N". A trailing separator leaves an empty name, which cannot match.
        std::string name(stageRootName);
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            name.erase(0, slash + 1);
        if (name != std::string(kStageRootPrefix) + provenance.nonce)
            refuse("Stage provenance marker is not canonical or nonce-bound.");
    }
    return provenance;
}

void sortInventoryEntries(std::vector<StageInventoryEntry> &entries)
{
    // Gives the order the parser insists on. "-" is 0x2D and "/" is 0x2F, so "a", "a-b", "a/c" is
    // sorted, and a directory's children need not follow it directly. Equal paths stay side by
    // side and would be refused on reading.
    std::sort(entries.begin(), entries.end(),
              [](const StageInventoryEntry &a, const StageInventoryEntry &b) { return a.path < b.path; });
}

} // namespace vornel::runtime::internal
