#pragma once

#include "core/instant.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace velmira {

// One file of a course module.
struct CourseModuleContent {
    QString fileName;
    // Absolute, site-relative or blank.
    QString fileUrl;
    qint64 fileSize = 0;
    QString mimeType;
    // Epoch seconds; 0 when the site gave no time.
    qint64 timeModified = 0;
    qint64 sortOrder = 0;
    QString author;

    std::optional<Instant> timeModifiedAt() const;

    static CourseModuleContent fromJson(const QJsonObject &json);
};

// One labelled date of a module ("opens", "due", ...).
struct CourseModuleDate {
    QString label;
    // Epoch seconds.
    qint64 timestamp = 0;
    // The site's name for the kind of date.
    QString dataId;

    std::optional<Instant> dateTime() const;

    static CourseModuleDate fromJson(const QJsonObject &json);
};

// One activity or resource of a course section.
struct CourseModule {
    // The course-module id.
    qint64 id = 0;
    qint64 instanceId = 0;
    QString name;
    // The module type, such as assign, forum, resource, folder, url.
    QString moduleName;
    QString url;
    // HTML as the site sent it.
    QString description;
    std::vector<CourseModuleContent> contents;
    std::vector<CourseModuleDate> dates;

    bool isAssignment() const;

    static CourseModule fromJson(const QJsonObject &json);
};

// One section of a course's contents.
struct CourseContentSection {
    qint64 id = 0;
    qint64 sectionNumber = 0;
    QString name;
    std::vector<CourseModule> modules;

    static CourseContentSection fromJson(const QJsonObject &json);
};

} // namespace velmira
