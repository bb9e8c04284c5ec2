/*
 * Turns a payload inventory into one JSON document and the SHA-256 of its bytes. buildPayloadSeal
 * sorts the entries first, then estimates the largest size the document could reach, and
 * serialises and hashes it once the estimate fits the byte limit. The sorted entries are returned
 * beside the digest, so a caller holds the list in the order that was hashed. Every refusal raised
 * here carries the same text, whether the estimate or the finished document is too large.
 */
#include "runtime/payload_seal.h"

#include "runtime/archive_restage_error.h"
#include "runtime/json_value.h"

#include <algorithm>

namespace vornel::runtime::internal {

namespace {

// A flat allowance for the member names, punctuation and schema version around the entries. The
// strings are counted apart, because their length is open.
constexpr std::uint64_t kFixedPartsCost = 512;
// Covers one entry's member names, punctuation and decimal length; its strings are added on top.
constexpr std::uint64_t kEntryCost = 256;

[[noreturn]] void overBudget()
{
    throw WindowsArchiveRestageError("payload seal byte limit exceeded");
}

class SealBudget {
public:
    explicit SealBudget(std::uint64_t limit) : m_limit(limit) {}

    void add(std::uint64_t amount)
    {
        // Compares with the room left instead of adding first, so a huge amount cannot wrap
        // around. The estimate never exceeds the limit, so the subtraction cannot wrap either:
        // with limit 1000 and estimate 990, 10 passes and 11 is refused.
        if (amount > m_limit - m_estimate)
            overBudget();
        m_estimate += amount;
    }

    // Quotes, then each byte as the writer could escape it at worst.
    void addString(std::string_view text)
    {
        add(2);
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            add(byte < 0x20 ? 6 : (byte == '"' || byte == '\\') ? 2 : 1);
        }
    }

private:
    std::uint64_t m_limit;
    std::uint64_t m_estimate = 0;
};

} // namespace

bool payloadSealEntryBefore(const StageInventoryEntry &a, const StageInventoryEntry &b) noexcept
{
    return a.path < b.path;
}

void payloadSealByteBudget(std::string_view packageId, std::string_view descriptorSha256,
                           std::string_view artifactSha256, const std::vector<StageInventoryEntry> &entries,
                           std::uint64_t byteLimit)
{
    // A limit of exactly 512 passes here but fails at the first string, whose quotes need 2 more.
    if (byteLimit < kFixedPartsCost)
        overBudget();
    SealBudget budget(byteLimit);
    budget.add(kFixedPartsCost);
    budget.addString(packageId);
    budget.addString(descriptorSha256);
    budget.addString(artifactSha256);
    for (const StageInventoryEntry &entry : entries) {
        budget.add(kEntryCost);
        budget.addString(entry.path);
        budget.addString(entry.kind);
        // The same condition as in the serialiser, which writes a digest for files alone; the two
        // must change together.
        if (entry.kind == "file")
            budget.addString(entry.sha256);
    }
}

std::string serializePayloadSealDocument(std::string_view packageId, std::string_view descriptorSha256,
                                         std::string_view artifactSha256,
                                         const std::vector<StageInventoryEntry> &sortedEntries)
{
    JsonValue::Array entries;
    entries.reserve(sortedEntries.size());
    for (const StageInventoryEntry &entry : sortedEntries) {
        JsonValue::Object object;
        object.emplace("kind", JsonValue::fromString(entry.kind));
        object.emplace("length", JsonValue::fromInteger(entry.length));
        object.emplace("path", JsonValue::fromString(entry.path));
        if (entry.kind == "file")
            object.emplace("sha256", JsonValue::fromString(entry.sha256));
        entries.push_back(JsonValue::fromObject(std::move(object)));
    }
    JsonValue::Object document;
    document.emplace("artifactSha256", JsonValue::fromString(std::string(artifactSha256)));
    document.emplace("descriptorSha256", JsonValue::fromString(std::string(descriptorSha256)));
    document.emplace("entries", JsonValue::fromArray(std::move(entries)));
    document.emplace("packageId", JsonValue::fromString(std::string(packageId)));
    document.emplace("schemaVersion", JsonValue::fromInteger(1));
    return JsonValue::serialize(JsonValue::fromObject(std::move(document)));
}

PayloadSeal buildPayloadSeal(std::string_view packageId, std::string_view descriptorSha256,
                             std::string_view artifactSha256, std::vector<StageInventoryEntry> entries,
                             std::uint64_t byteLimit, const Sha256StreamFunction &sha256)
{
    // The serialiser keeps the order it is given, so without this sort the same tree listed in
    // another order would get another digest.
    std::sort(entries.begin(), entries.end(), payloadSealEntryBefore);
    payloadSealByteBudget(packageId, descriptorSha256, artifactSha256, entries, byteLimit);
    const std::string document = serializePayloadSealDocument(packageId, descriptorSha256, artifactSha256, entries);
    // The estimate rests on assumed costs, so the real size is checked as well before hashing.
    if (document.size() > byteLimit)
        overBudget();
    PayloadSeal seal;
    seal.sealSha256 = sha256HexWith(sha256, document);
    seal.entries = std::move(entries);
    return seal;
}

} // namespace vornel::runtime::internal
