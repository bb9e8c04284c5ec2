#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmira {

class JsonWriter;

// A file given to the assistant with a message. Two kinds stand for
// something else: a resource-library item (the bytes are a short text that
// describes it) and a local assignment file picked for an upload action (no
// bytes at all; it never leaves the device).
struct AssistantInputAttachment {
    QString name;
    QString mimeType;
    // QByteArray is copied on write, so a caller that changes its buffer
    // afterwards does not change what this attachment sends.
    QByteArray bytes;
    std::optional<QString> resourceId;
    std::optional<qint64> resourceByteCount;
    std::optional<QString> localFilePath;
    std::optional<qint64> localByteCount;

    bool isLocalFileReference() const { return localFilePath && !localFilePath->trimmed().isEmpty(); }
    bool isResourceReference() const { return resourceId && !resourceId->trimmed().isEmpty(); }

    // {"name", "mime_type", "data_base64"}. A local file reference must never
    // reach a request: writing one is a programming error (std::logic_error).
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantInputAttachment &, const AssistantInputAttachment &) = default;
};

} // namespace velmira
