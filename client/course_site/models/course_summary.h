#pragma once

#include "core/instant.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmira {

// One course the user is enrolled in.
struct CourseSummary {
    qint64 id = 0;
    QString fullName;
    QString shortName;
    QString categoryName;
    // Completion percentage, fractions cut off; none when the site has none.
    std::optional<qint64> progress;
    std::optional<Instant> startDate;
    std::optional<Instant> endDate;

    // Never fails: missing or mistyped members give the defaults.
    static CourseSummary fromJson(const QJsonObject &json);
};

} // namespace velmira
