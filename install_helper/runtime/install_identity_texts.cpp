/*
 * Builds the text that identifies an uninstall record and checks the bytes of an installation's
 * identity marker. Both depend on exact bytes: the record text must keep its field order and
 * length prefixes, and the marker must equal its own canonical serialization.
 */
#include "runtime/install_identity_texts.h"

#include "runtime/install_contracts.h"
#include "runtime/json_value.h"

namespace vornel::helper {

using runtime::internal::JsonValue;
using runtime::internal::JsonValueKind;

namespace {

// The length prefix keeps field borders unambiguous: "ab" and "c" give 2:ab1:c, while "a" and "bc"
// give 1:a2:bc. Lengths count bytes, not characters.
void appendField(std::string &out, std::string_view field)
{
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

} // namespace

std::string buildUninstallRecordText(std::string_view viewName, std::string_view subkeyNameUtf8,
                                     std::string_view comparisonTargetUtf8, std::string_view packageId)
{
    std::string out = "vornel-uninstall-record-v1";
    appendField(out, viewName);
    appendField(out, subkeyNameUtf8);
    appendField(out, comparisonTargetUtf8);
    appendField(out, packageId);
    return out;
}

void checkInstallIdentityMarker(std::string_view bytes, std::string_view expectedPackageId)
{
    const JsonValue value = JsonValue::parse(bytes);
    const auto matches = [&] {
        if (value.kind() != JsonValueKind::object || value.asObject().size() != 2)
            return false;
        // With exactly two members and both names found, no other field can be present.
        const JsonValue *packageId = value.find("packageId");
        const JsonValue *schemaVersion = value.find("schemaVersion");
        if (!packageId || !schemaVersion || schemaVersion->kind() != JsonValueKind::integer
            || packageId->kind() != JsonValueKind::string)
            return false;
        // Comparing the serialized value with the input also refuses a marker that has the right
        // values but extra whitespace.
        return schemaVersion->asInteger() == 1 && packageId->asString() == expectedPackageId
            && JsonValue::serialize(value) == bytes;
    };
    if (!matches())
        throw runtime::internal::NativeInstallAuthorizationError("installed target identity marker mismatch");
}

} // namespace vornel::helper
