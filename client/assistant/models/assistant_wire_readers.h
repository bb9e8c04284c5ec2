#pragma once

#include "core/instant.h"
#include "core/json_value.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace velmira::assistant_wire {

// The field readers every record read from the assistant gateway shares, so
// that one fault in one key fails with the same sentence in every record. A
// member that is JSON null counts as absent. Every failure throws FormatError
// (core/format_error.h) with a fixed Chinese sentence that names the kind of
// fault, never the field: the gateway's replies are not the user's business,
// but the sentence is what ends up in the error banner.

// The value itself when it is an object.
const JsonValue &object(const JsonValue &value);
// The elements when the value is an array of objects only.
const QList<JsonValue> &objectList(const JsonValue &value);

// Text that is not blank, returned as sent (untrimmed).
QString requiredString(const JsonValue &object, QStringView key);
// Any text, the empty text when absent.
QString optionalString(const JsonValue &object, QStringView key);
// A JSON integer (no fraction, no exponent) of 0 or more.
qint64 requiredInt(const JsonValue &object, QStringView key);
std::optional<qint64> optionalPositiveInt(const JsonValue &object, QStringView key);
std::optional<qint64> optionalNonNegativeInt(const JsonValue &object, QStringView key);
bool requiredBool(const JsonValue &object, QStringView key);
// Lenient ISO-8601 (a date alone, or a date and a time, with an optional zone;
// no zone means the machine's local time).
Instant requiredDateTime(const JsonValue &object, QStringView key);
// The empty text reads as none, like an absent member.
std::optional<Instant> optionalDateTime(const JsonValue &object, QStringView key);
// The member "notification_at": a reminder must name its zone explicitly,
// as "Z" or "+hh:mm"/"-hh:mm", or it would fire at a different hour on
// another machine.
std::optional<Instant> optionalTimezoneAwareDateTime(const JsonValue &object);

} // namespace velmira::assistant_wire
