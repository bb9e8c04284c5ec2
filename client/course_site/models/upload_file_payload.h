#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmira {

// One file to submit: read from `path` when it names one, else `bytes`.
struct UploadFilePayload {
    // The name the course site stores.
    QString name;
    std::optional<QString> path;
    std::optional<QByteArray> bytes;

    bool hasUsableContent() const
    {
        return (path && !path->trimmed().isEmpty()) || (bytes && !bytes->isEmpty());
    }
};

} // namespace velmira
