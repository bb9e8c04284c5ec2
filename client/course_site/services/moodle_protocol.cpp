/*
 * Turns web-service parameters into url-encoded forms, and the site's JSON and HTML answers into
 * typed values. On the way out, webServiceForm flattens nested parameters into FormFields, and
 * encoded() writes the request body. On the way in, the course readers accept several answer
 * shapes and give empty lists for odd ones, while asJsonMap throws. collectTimeline ties the
 * paging helpers together: it awaits pages from the caller's fetcher, drops repeats, moves the
 * cursor on and sorts once at the end.
 */
#include "course_site/services/moodle_protocol.h"

#include "core/ecma_regex.h"
#include "core/json_writer.h"
#include "course_site/models/lenient_json.h"
#include "course_site/services/moodle_api_exception.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace velmira::moodle {

namespace {

// 9999-12-31T23:59:59Z: undated items sort after every real date.
constexpr qint64 kUndatedSortValue = 253402300799000LL;

qint64 timeSortValue(const TimelineItem &item)
{
    // A due time of zero or earlier counts as undated, so such an item sorts last instead of
    // first.
    if (item.dueAt && item.dueAt->micros() > 0)
        return item.dueAt->millis();
    return kUndatedSortValue;
}

QString fieldText(const WsValue &value)
{
    // std::visit needs a result for each alternative, so the final branch covers null, lists and
    // maps. appendFormField deals with those three before it calls this.
    return std::visit(
        [](const auto &v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return v ? QStringLiteral("true") : QStringLiteral("false");
            else if constexpr (std::is_same_v<T, qint64>)
                return QString::number(v);
            else if constexpr (std::is_same_v<T, double>)
                return JsonWriter::formatDouble(v);
            else if constexpr (std::is_same_v<T, QString>)
                return v;
            else
                return QString();
        },
        value.data);
}

} // namespace

void FormFields::set(const QString &name, const QString &value)
{
    // The search is linear over a vector because the order of first insertion is the order in
    // which encoded() writes the fields.
    for (auto &entry : m_entries) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    m_entries.emplace_back(name, value);
}

QByteArray formEncode(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index
        // outside the table; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out.append(char(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            // The high half of the byte comes first: "é" is the UTF-8 bytes C3 A9 and becomes
            // "%C3%A9".
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
        }
    }
    return out;
}

QByteArray FormFields::encoded() const
{
    QByteArray body;
    for (const auto &[name, value] : m_entries) {
        // After the first pair the body holds at least "=", so this test places the separator
        // correctly even when a name and value are both empty.
        if (!body.isEmpty())
            body.append('&');
        body.append(formEncode(name));
        body.append('=');
        body.append(formEncode(value));
    }
    return body;
}

void appendFormField(FormFields &fields, const QString &key, const WsValue &value)
{
    if (std::holds_alternative<std::monostate>(value.data))
        return;
    // Recursion extends the key one bracket per level: "options" with a list of one map {name: x}
    // ends as the single field options[0][name]=x. An empty map or list adds no field at all.
    if (const auto *map = std::get_if<WsValue::Map>(&value.data)) {
        for (const auto &[entryKey, entryValue] : *map)
            appendFormField(fields, key + u'[' + entryKey + u']', entryValue);
        return;
    }
    if (const auto *list = std::get_if<WsValue::List>(&value.data)) {
        for (std::size_t i = 0; i < list->size(); ++i)
            appendFormField(fields, key + u'[' + QString::number(i) + u']', (*list)[i]);
        return;
    }
    fields.set(key, fieldText(value));
}

FormFields webServiceForm(const QString &token, const QString &function, const WsParams &parameters)
{
    FormFields fields;
    fields.set(QStringLiteral("wstoken"), token);
    fields.set(QStringLiteral("moodlewsrestformat"), QStringLiteral("json"));
    fields.set(QStringLiteral("wsfunction"), function);
    for (const auto &[key, value] : parameters)
        appendFormField(fields, key, value);
    return fields;
}

bool isErrorDocument(const QJsonObject &document)
{
    // A missing member reads as an undefined value and fails isString(), so an ordinary answer
    // without "exception" is not taken for an error.
    const QJsonValue exception = document.value(u"exception");
    return exception.isString() && !exception.toString().isEmpty();
}

QString extractWsError(const QJsonObject &document, const QString &fallback)
{
    return lenient::text(document, {u"message", u"error", u"errorcode", u"debuginfo"}, fallback);
}

QJsonObject asJsonMap(const QJsonValue &value)
{
    if (!value.isObject())
        throw MoodleApiException(QStringLiteral("接口返回格式异常，预期对象。"));
    return value.toObject();
}

std::vector<QJsonObject> extractEvents(const QJsonObject &page)
{
    QJsonValue events = page.value(u"events");
    // Only a missing or non-list "events" leads to "data"; an empty "events" list is accepted as
    // the answer and is not looked up again.
    if (!events.isArray()) {
        const QJsonValue data = page.value(u"data");
        events = data.isObject() ? data.toObject().value(u"events") : QJsonValue();
    }
    std::vector<QJsonObject> out;
    if (!events.isArray())
        return out;
    // Entries that are not objects are dropped here, so the page size that collectTimeline tests
    // counts objects only.
    for (const QJsonValue &event : events.toArray()) {
        if (event.isObject())
            out.push_back(event.toObject());
    }
    return out;
}

qint64 extractNextCursor(const QJsonObject &page, const std::vector<QJsonObject> &events, qint64 cursor)
{
    const qint64 lastId = lenient::integer(page.value(u"lastid"));
    // A "lastid" that reads as 0 counts as absent and gives way to "lasteventid".
    const qint64 reported = lastId != 0 ? lastId : lenient::integer(page.value(u"lasteventid"));
    if (reported > cursor)
        return reported;
    // Starting from the cursor means the result never moves backwards. With cursor 100, no usable
    // reported id and events 90, 120 and 110, the next cursor is 120; with only event 90 it stays
    // 100, which ends the read.
    qint64 next = cursor;
    for (const QJsonObject &event : events)
        next = std::max(next, lenient::integer(event.value(u"id")));
    return next;
}

void sortTimeline(std::vector<TimelineItem> &items)
{
    // Items are large: sort their keys with their positions, then move each
    // item once.
    std::vector<std::pair<qint64, std::size_t>> order;
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        order.emplace_back(timeSortValue(items[i]), i);
    // Only the time is compared, and the sort is stable, so items due at the same moment, and all
    // undated ones, keep the order in which they were read.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<TimelineItem> sorted;
    sorted.reserve(items.size());
    for (const auto &entry : order)
        sorted.push_back(std::move(items[entry.second]));
    // The loop above leaves the old elements moved-from, so the whole vector has to be replaced.
    items = std::move(sorted);
}

// The fetcher is taken by value so that it lives in the coroutine frame for as long as pages are
// awaited. An exception from any page leaves the loop and discards what was collected before it.
QCoro::Task<std::vector<TimelineItem>> collectTimeline(TimelinePageFetcher fetchPage)
{
    std::vector<TimelineItem> result;
    QSet<qint64> seen;
    qint64 cursor = 0;
    int pages = 0;
    while (pages < kTimelineMaxPages) {
        const QJsonObject page = asJsonMap(co_await fetchPage(cursor));
        const std::vector<QJsonObject> events = extractEvents(page);
        if (events.empty())
            break;
        for (const QJsonObject &event : events) {
            // A repeated event is skipped before it is read whole.
            const qint64 id = lenient::integer(event.value(u"id"));
            // The set spans all pages, so an event repeated at the border of two pages is added
            // once.
            if (id < 1 || seen.contains(id))
                continue;
            seen.insert(id);
            result.push_back(TimelineItem::fromJson(event));
        }
        const bool more = lenient::flag(page.value(u"canloadmore"));
        // The cursor is worked out from the whole page, including events skipped as repeats; a
        // page of nothing but repeats can still move the read forward.
        const qint64 next = extractNextCursor(page, events, cursor);
        // A full page may be followed by more even when the site says no.
        if (!more && events.size() < std::size_t(kTimelinePageSize))
            break;
        // At most 50 pages are fetched, which gives 2500 events when each holds 50. Reaching the
        // limit is not an error: what was read so far is returned.
        ++pages;
        if (next <= cursor)
            break; // the site ignores the cursor: asking again would repeat the page
        cursor = next;
    }
    sortTimeline(result);
    co_return result;
}

std::vector<CourseSummary> readMyCourses(const QJsonValue &answer)
{
    // The courses may come wrapped as {"courses": [...]} or as a bare list; both lead to the same
    // reader.
    if (answer.isObject())
        return lenient::objectList<CourseSummary>(answer.toObject().value(u"courses"));
    return lenient::objectList<CourseSummary>(answer);
}

std::vector<RecentCourse> readRecentCourses(const QJsonValue &answer)
{
    if (answer.isObject())
        return lenient::objectList<RecentCourse>(answer.toObject().value(u"courses"));
    return lenient::objectList<RecentCourse>(answer);
}

std::vector<CourseContentSection> readCourseContents(const QJsonValue &answer)
{
    std::vector<CourseContentSection> sections = lenient::objectList<CourseContentSection>(answer);
    // Sections with the same number stay in the order the site sent them, which an unstable sort
    // would not ensure.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const CourseContentSection &a, const CourseContentSection &b) {
                         return a.sectionNumber < b.sectionNumber;
                     });
    return sections;
}

QStringList readCourseTeacherNames(const QJsonValue &answer)
{
    constexpr int kMaxTeacherNames = 8;
    QStringList names;
    if (!answer.isObject())
        return names;
    const QJsonValue courses = answer.toObject().value(u"courses");
    // Each condition guards the next: first() may only be called on a list that is not empty.
    if (!courses.isArray() || courses.toArray().isEmpty() || !courses.toArray().first().isObject())
        return names;
    const QJsonValue contacts = courses.toArray().first().toObject().value(u"contacts");
    if (!contacts.isArray())
        return names;
    for (const QJsonValue &contact : contacts.toArray()) {
        if (!contact.isObject())
            continue;
        const QString name = lenient::text(contact.toObject(), {u"fullname", u"displayname"});
        if (name.isEmpty() || names.contains(name))
            continue;
        names.append(name);
        // The limit counts accepted names, so blank and repeated contacts do not use up places.
        if (names.size() == kMaxTeacherNames)
            break;
    }
    return names;
}

QString extractLoginToken(const QString &page)
{
    static const QRegularExpression pattern =
        ecmaRegex(uR"(name=["']logintoken["']\s+value=["']([^"']+)["'])", QRegularExpression::CaseInsensitiveOption);
    // The value attribute must directly follow the name, in either quote style and any letter
    // case: name="logintoken" value="abc" gives "abc".
    const QRegularExpressionMatch match = pattern.match(page);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

bool looksLikeLoginPage(const QString &page)
{
    // Lower-casing the page once makes all three searches case-insensitive. One match is enough,
    // so a page that merely mentions the login address counts too.
    const QString lower = page.toLower();
    return lower.contains(u"name=\"logintoken\"") || lower.contains(u"name='logintoken'")
        || lower.contains(u"/login/index.php");
}

} // namespace velmira::moodle
