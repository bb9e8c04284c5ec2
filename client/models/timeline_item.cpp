/*
 * Turns one timeline event from the course site's JSON into a TimelineItem. Since the same fact
 * can arrive under several member names, many fields are read from an ordered list of
 * alternatives, and the order sets which one is preferred. Course, link and due time need more
 * than a list of names, so they have their own readers, which fromJson calls while filling the
 * item.
 */
#include "models/timeline_item.h"

#include "models/html_plain_text.h"
#include "models/lenient_json.h"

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

qint64 readCourseId(const QJsonObject &json)
{
    // A courseid that is present decides, whatever it converts to; the id inside the course object
    // is read only without one.
    if (lenient::isPresent(json, u"courseid"))
        return lenient::integer(json.value(u"courseid"));
    const QJsonValue course = json.value(u"course");
    if (course.isObject())
        return lenient::integer(course.toObject().value(u"id"));
    // 0 stands for no known course.
    return 0;
}

QString readUrl(const QJsonObject &json)
{
    const QJsonValue action = json.value(u"action");
    if (action.isObject()) {
        const QJsonValue url = action.toObject().value(u"url");
        if (url.isString())
            return url.toString(); // even when empty: the action decides
    }
    // Reached when there is no action object or its url is not a string.
    return lenient::text(json, {u"viewurl", u"url"});
}

std::optional<Instant> readDueAt(const QJsonObject &json)
{
    // The first time member the site actually sent decides; a 0 there means
    // "no time" and does not fall through to the later members.
    for (QStringView key : {u"timesort", u"timedue", u"timestart", u"timecreated"}) {
        if (lenient::isPresent(json, key))
            return lenient::instant(json.value(key));
    }
    return std::nullopt;
}

} // namespace

TimelineItem TimelineItem::fromJson(const QJsonObject &json)
{
    TimelineItem item;
    item.id = lenient::integer(json.value(u"id"));
    item.name = lenient::text(json, {u"activityname", u"name", u"eventname", u"title"},
                              QStringLiteral("未命名事件"));
    item.activityLabel = lenient::text(json, {u"activitystr", u"normalisedeventtypetext", u"eventtype"});
    item.activityType = lenient::text(json, {u"modulename", u"eventtype", u"activitytype", u"activityname"});
    item.moduleName = lenient::text(json, {u"modulename", u"eventtype"});
    item.description = stripHtml(lenient::text(json, {u"description", u"formatteddescription"}));
    item.courseName = readCourseName(json.value(u"course"));
    item.courseId = readCourseId(json);
    // Presence picks the member, not its value, so an instance that is present is used even when
    // activityinstance differs.
    item.instanceId = lenient::isPresent(json, u"instance") ? lenient::integer(json.value(u"instance"))
                                                            : lenient::integer(json.value(u"activityinstance"));
    item.url = readUrl(json);
    item.dueAt = readDueAt(json);
    item.formattedTime = lenient::text(json, {u"formattedtime"});
    item.overdue = lenient::flag(json.value(u"overdue"));
    return item;
}

} // namespace velmira
