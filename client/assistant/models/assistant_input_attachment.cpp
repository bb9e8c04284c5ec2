/*
 * Encodes an attachment as the JSON object a request carries, its bytes as base64 text. `toJson`
 * runs `writeJson` on a fresh writer, so both refuse a local file reference with the same
 * exception.
 */
#include "assistant/models/assistant_input_attachment.h"

#include "core/json_writer.h"

#include <stdexcept>

namespace velmira {

void AssistantInputAttachment::writeJson(JsonWriter &writer) const
{
    if (isLocalFileReference())
        throw std::logic_error(QStringLiteral("本机作业文件引用不能发送到Pirra服务。").toStdString());
    writer.beginObject()
        .member(u"name", name)
        .member(u"mime_type", mimeType)
        .member(u"data_base64", QString::fromLatin1(bytes.toBase64()))
        .endObject();
}

QString AssistantInputAttachment::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

} // namespace velmira
