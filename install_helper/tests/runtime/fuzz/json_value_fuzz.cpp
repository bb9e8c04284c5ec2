// Any byte string either fails with JsonError or parses to a value whose
// serialisation is canonical: it parses back to the same value and serialises
// to the same bytes.

#include "runtime/json_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

using vornel::runtime::internal::JsonError;
using vornel::runtime::internal::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    JsonValue value;
    try {
        value = JsonValue::parse(text);
    } catch (const JsonError &) {
        return 0;
    }
    const std::string canonical = JsonValue::serialize(value);
    const JsonValue again = JsonValue::parse(canonical);
    if (!(again == value) || JsonValue::serialize(again) != canonical)
        __builtin_trap();
    if ((canonical == text) != vornel::runtime::internal::isCanonicalJson(text))
        __builtin_trap();
    return 0;
}
