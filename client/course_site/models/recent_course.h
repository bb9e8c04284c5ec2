#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmira {

// A course the user visited recently.
struct RecentCourse {
    qint64 id = 0;
    QString fullName;
    QString shortName;
    QString viewUrl;
    QString courseImage;
    // Epoch seconds of the last visit; 0 when unknown.
    qint64 lastAccess = 0;
    std::optional<qint64> progress;

    static RecentCourse fromJson(const QJsonObject &json);
};

} // namespace velmira
