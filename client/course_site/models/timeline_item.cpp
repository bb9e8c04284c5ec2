#include "course_site/models/timeline_item.h"

#include "course_site/models/html_plain_text.h"
#include "course_site/models/lenient_json.h"

namespace velmira {

namespace {

QString readCourseName(const QJsonValue &course)
{
    if (course.isObject())
        return lenient::text(course.toObject(), {u"fullname", u"displayname", u"shortname"});
    if (course.isString())
        return course.toString(); // kept exactly as sent
    return QString();
}

qint64 readCourseId(const QJsonObject &json, const QJsonValue &course)
{
    const QJsonValue courseId = lenient::member(json, u"courseid");
    if (!courseId.isUndefined() && !courseId.isNull())
        return lenient::integer(courseId);
    if (course.isObject())
        return lenient::integer(lenient::member(course.toObject(), u"id"));
    return 0;
}

QString readUrl(const QJsonObject &json)
{
    const QJsonValue action = lenient::member(json, u"action");
    if (action.isObject()) {
        const QJsonValue url = lenient::member(action.toObject(), u"url");
        if (url.isString())
            return url.toString(); // even when empty: the action decides
    }
    return lenient::text(json, {u"viewurl", u"url"});
}

std::optional<Instant> readDueAt(const QJsonObject &json)
{
    // The first time member the site actually sent decides; a 0 there means
    // "no time" and does not fall through to the later members.
    for (QStringView key : {u"timesort", u"timedue", u"timestart", u"timecreated"}) {
        const QJsonValue value = lenient::member(json, key);
        if (!value.isUndefined() && !value.isNull())
            return lenient::instant(value);
    }
    return std::nullopt;
}

} // namespace

TimelineItem TimelineItem::fromJson(const QJsonObject &json)
{
    TimelineItem item;
    item.id = lenient::integer(lenient::member(json, u"id"));
    item.name = lenient::text(json, {u"activityname", u"name", u"eventname", u"title"},
                              QStringLiteral("未命名事件"));
    item.activityLabel = lenient::text(json, {u"activitystr", u"normalisedeventtypetext", u"eventtype"});
    // Lookups by key are the bulk of reading an event, so none is made twice:
    // the activity type falls back on the module name's two members first.
    item.moduleName = lenient::text(json, {u"modulename", u"eventtype"});
    item.activityType =
        !item.moduleName.isEmpty() ? item.moduleName : lenient::text(json, {u"activitytype", u"activityname"});
    item.description = stripHtml(lenient::text(json, {u"description", u"formatteddescription"}));
    const QJsonValue course = lenient::member(json, u"course");
    item.courseName = readCourseName(course);
    item.courseId = readCourseId(json, course);
    const QJsonValue instance = lenient::member(json, u"instance");
    item.instanceId = !instance.isUndefined() && !instance.isNull()
        ? lenient::integer(instance)
        : lenient::integer(lenient::member(json, u"activityinstance"));
    item.url = readUrl(json);
    item.dueAt = readDueAt(json);
    item.formattedTime = lenient::text(json, {u"formattedtime"});
    item.overdue = lenient::flag(lenient::member(json, u"overdue"));
    return item;
}

} // namespace velmira
