#include "course_site/models/course_content.h"

#include "course_site/models/lenient_json.h"

namespace velmira {

namespace {

// The first member when the site sent it (a 0 included), else the second.
qint64 integerOf(const QJsonObject &json, QStringView primary, QStringView secondary)
{
    return lenient::integer(json.value(lenient::isPresent(json, primary) ? primary : secondary));
}

} // namespace

std::optional<Instant> CourseModuleContent::timeModifiedAt() const
{
    return lenient::instantFromEpochSeconds(timeModified);
}

CourseModuleContent CourseModuleContent::fromJson(const QJsonObject &json)
{
    CourseModuleContent content;
    content.fileName = lenient::text(json, {u"filename", u"name"}, QStringLiteral("未命名文件"));
    content.fileUrl = lenient::text(json, {u"fileurl", u"url"});
    content.fileSize = integerOf(json, u"filesize", u"size");
    content.mimeType = lenient::text(json, {u"mimetype"});
    content.timeModified = integerOf(json, u"timemodified", u"datemodified");
    content.sortOrder = lenient::integer(json.value(u"sortorder"));
    content.author = lenient::text(json, {u"author"});
    return content;
}

std::optional<Instant> CourseModuleDate::dateTime() const
{
    return lenient::instantFromEpochSeconds(timestamp);
}

CourseModuleDate CourseModuleDate::fromJson(const QJsonObject &json)
{
    CourseModuleDate date;
    date.label = lenient::text(json, {u"label"});
    date.timestamp = lenient::integer(json.value(u"timestamp"));
    date.dataId = lenient::text(json, {u"dataid"});
    return date;
}

bool CourseModule::isAssignment() const
{
    return moduleName.contains(u"assign", Qt::CaseInsensitive);
}

CourseModule CourseModule::fromJson(const QJsonObject &json)
{
    CourseModule module;
    module.id = lenient::integer(json.value(u"id"));
    module.instanceId = lenient::integer(json.value(u"instance"));
    module.name = lenient::text(json, {u"name"}, QStringLiteral("未命名活动"));
    module.moduleName = lenient::text(json, {u"modname"});
    module.url = lenient::text(json, {u"url"});
    module.description = lenient::text(json, {u"description"});
    module.contents = lenient::objectList<CourseModuleContent>(json.value(u"contents"));
    module.dates = lenient::objectList<CourseModuleDate>(json.value(u"dates"));
    return module;
}

CourseContentSection CourseContentSection::fromJson(const QJsonObject &json)
{
    CourseContentSection section;
    section.id = lenient::integer(json.value(u"id"));
    section.sectionNumber = lenient::integer(json.value(u"section"));
    section.name = lenient::text(json, {u"name"}, QStringLiteral("未命名章节"));
    section.modules = lenient::objectList<CourseModule>(json.value(u"modules"));
    return section;
}

} // namespace velmira
