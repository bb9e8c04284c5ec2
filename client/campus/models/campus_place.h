#pragma once

#include "core/instant.h"
#include "core/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

// One building or area of the campus map's built-in table.
struct CampusPlace {
    QString id;
    QString code;
    QString chineseName;
    QString englishName;
    // Relative position on the campus map (0 … 1); kept, never sent.
    double mapX = 0;
    double mapY = 0;
    QString description;
    QStringList aliases;

    // "T3 · 格物楼", or the Chinese name alone without a code.
    QString displayName() const;
    // A code that prefixes the query ("T3-602" finds T3), or the query
    // inside the code, a name or an alias; blank matches everything.
    bool matches(const QString &query) const;

    // The 21 places in their fixed order (searches keep it).
    static const QList<CampusPlace> &builtIn();
};

// A place the student marked: one coordinate pair, either longitude and
// latitude (tapped on the map) or a relative map position.
struct CampusUserPlace {
    QString id;
    QString name;
    QString note;
    std::optional<double> longitude;
    std::optional<double> latitude;
    std::optional<double> mapX;
    std::optional<double> mapY;
    Instant createdAt;
    Instant updatedAt;

    bool hasCoordinates() const { return longitude && latitude; }
    bool matches(const QString &query) const;
    CampusUserPlace copyWith(const QString &newName, const QString &newNote, Instant updated) const;

    // FormatError naming the key ("name is invalid", "exactly one coordinate
    // pair must be provided", …).
    static CampusUserPlace fromJson(const JsonValue &object);
    JsonValue toJson() const;

    friend bool operator==(const CampusUserPlace &, const CampusUserPlace &) = default;
};

} // namespace velmira
