#include "course_site/models/course_summary.h"

#include "course_site/models/lenient_json.h"

namespace velmira {

CourseSummary CourseSummary::fromJson(const QJsonObject &json)
{
    CourseSummary course;
    course.id = lenient::integer(json.value(u"id"));
    course.fullName = lenient::text(json, {u"fullname", u"displayname"}, QStringLiteral("未命名课程"));
    course.shortName = lenient::text(json, {u"shortname"});
    course.categoryName = lenient::text(json, {u"categoryname"});
    course.progress = lenient::optionalInteger(json.value(u"progress"));
    course.startDate = lenient::instant(json.value(u"startdate"));
    course.endDate = lenient::instant(json.value(u"enddate"));
    return course;
}

} // namespace velmira
