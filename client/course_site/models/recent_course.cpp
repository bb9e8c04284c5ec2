#include "course_site/models/recent_course.h"

#include "course_site/models/lenient_json.h"

namespace velmira {

RecentCourse RecentCourse::fromJson(const QJsonObject &json)
{
    RecentCourse course;
    course.id = lenient::integer(json.value(u"id"));
    course.fullName = lenient::text(json, {u"fullname", u"displayname"}, QStringLiteral("未命名课程"));
    course.shortName = lenient::text(json, {u"shortname"});
    course.viewUrl = lenient::text(json, {u"viewurl"});
    course.courseImage = lenient::text(json, {u"courseimage"});
    course.lastAccess = lenient::integer(json.value(u"useraccessed"));
    course.progress = lenient::optionalInteger(json.value(u"progress"));
    return course;
}

} // namespace velmira
