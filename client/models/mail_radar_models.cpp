/*
 * Reads one tool-use record from JSON and writes it back with the same three keys, so an absent
 * member comes back as an empty string.
 */
#include "models/mail_radar_models.h"

#include "core/format_error.h"
#include "core/json_writer.h"

namespace velmira {

MailRadarToolUse MailRadarToolUse::fromJson(const JsonValue &object)
{
    const auto text = [&](QStringView key) {
        const JsonValue &value = object.value(key);
        if (value.isAbsent())
            return QString();
        // The absent case must return first; otherwise a missing member would reach this check and
        // throw.
        if (!value.isString())
            throw FormatError(QStringLiteral("邮件雷达工具记录格式无效。"));
        return value.toString();
    };
    return MailRadarToolUse{text(u"name"), text(u"status"), text(u"query")};
}

void MailRadarToolUse::writeJson(JsonWriter &writer) const
{
    writer.beginObject().member(u"name", name).member(u"status", status).member(u"query", query).endObject();
}

QString MailRadarToolUse::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

} // namespace velmira
