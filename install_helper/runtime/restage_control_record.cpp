/*
 * Converts a restage control record to and from one exact JSON byte form, and derives the names of
 * the restage objects from its identifiers. Parsing first proves that the bytes are what serialize
 * would write, then copies the members out and checks their formats. A caller therefore gets a
 * fully checked record or an exception, not a partly filled one.
 */
#include "runtime/restage_control_record.h"

#include "runtime/archive_restage_error.h"
#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"

#include <array>

namespace vornel::runtime::internal {

namespace {

std::u16string widen(std::string_view text)
{
    std::u16string wide;
    wide.reserve(text.size());
    // The step through unsigned char stops sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9.
    for (const char c : text)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
}

} // namespace

// Does not check the fields, so a malformed identifier is only refused when parse reads the bytes
// back.
std::string RestageControlRecord::serialize() const
{
    JsonValue::Object object;
    object.emplace("artifactSha256", JsonValue::fromString(artifactSha256));
    object.emplace("authority", JsonValue::fromString(authority));
    object.emplace("descriptorSha256", JsonValue::fromString(descriptorSha256));
    object.emplace("nonce", JsonValue::fromString(nonce));
    object.emplace("packageId", JsonValue::fromString(packageId));
    object.emplace("schemaVersion", JsonValue::fromInteger(1));
    object.emplace("transactionId", JsonValue::fromString(transactionId));
    return JsonValue::serialize(JsonValue::fromObject(std::move(object)));
}

RestageControlRecord RestageControlRecord::parse(std::string_view bytes)
{
    static const std::array<std::string_view, 7> kKeys = {"artifactSha256", "authority", "descriptorSha256", "nonce",
                                                          "packageId",      "schemaVersion", "transactionId"};
    const JsonValue value = JsonValue::parse(bytes);
    // Serializing again and comparing bytes refuses the same data in another spelling, such as
    // added spaces. The kind test must come before asObject.
    bool canonical = JsonValue::serialize(value) == bytes && value.kind() == JsonValueKind::object
        && value.asObject().size() == kKeys.size();
    if (canonical) {
        // With the size already equal to seven, finding all seven names also rules out any extra
        // member.
        for (const auto key : kKeys)
            canonical = canonical && value.find(key) != nullptr;
        const JsonValue *schema = value.find("schemaVersion");
        // schema is null when the key is absent, but canonical is then already false and the
        // dereference is skipped.
        canonical = canonical && schema->kind() == JsonValueKind::integer && schema->asInteger() == 1;
    }
    if (!canonical)
        throw WindowsArchiveRestageError("restage control record is not canonical schema v1");

    RestageControlRecord record;
    record.artifactSha256 = value.at("artifactSha256").asString();
    record.authority = value.at("authority").asString();
    record.descriptorSha256 = value.at("descriptorSha256").asString();
    record.nonce = value.at("nonce").asString();
    record.packageId = value.at("packageId").asString();
    record.transactionId = value.at("transactionId").asString();
    // Both identifiers end up in file names, so their format is settled before a record is
    // returned.
    if (!isLowercaseUuidV4(record.transactionId) || !isLowercaseUuidV4(record.nonce) || record.packageId.empty()
        || !isSha256Hex(record.descriptorSha256) || !isSha256Hex(record.artifactSha256)
        || (record.authority != kAuthorityInstallerProtected && record.authority != kAuthorityPortableExactCaller))
        throw WindowsArchiveRestageError("restage control authority binding is invalid");
    return record;
}

std::u16string restageControlName(std::string_view transactionId)
{
    return u".vornel-" + widen(transactionId) + u".restage.json";
}

std::u16string restageArchiveCopyName(std::string_view nonce)
{
    return u".vornel-restage-" + widen(nonce) + u".zip";
}

std::u16string restageRootName(std::string_view nonce)
{
    return u"vornel_stage_" + widen(nonce);
}

} // namespace vornel::runtime::internal
