#pragma once

#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/recent_course.h"
#include "course_site/models/timeline_item.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

namespace velmira::moodle {

// What the course site's REST protocol and pages look like, without any I/O:
// form fields of a web-service call, error documents, the timeline's paging
// rules and the shapes of the answers the client reads.

// A parameter of a web-service call: nothing, a flag, a number, a text, a
// list or a map whose entries keep their order.
struct WsValue {
    using List = std::vector<WsValue>;
    using Map = std::vector<std::pair<QString, WsValue>>;
    std::variant<std::monostate, bool, qint64, double, QString, List, Map> data;

    WsValue() = default;
    WsValue(std::nullptr_t) {}
    WsValue(bool v) : data(v) {}
    WsValue(int v) : data(qint64(v)) {}
    WsValue(qint64 v) : data(v) {}
    WsValue(double v) : data(v) {}
    WsValue(const QString &v) : data(v) {}
    WsValue(const char16_t *v) : data(QString::fromUtf16(v)) {}
    WsValue(List v) : data(std::move(v)) {}
    WsValue(Map v) : data(std::move(v)) {}
};
using WsParams = WsValue::Map;

// Form fields in order; setting a name that is already there replaces its
// value and keeps its place.
class FormFields {
public:
    void set(const QString &name, const QString &value);
    const std::vector<std::pair<QString, QString>> &entries() const { return m_entries; }
    // name=value pairs joined by "&" in URL query encoding: unreserved
    // characters kept, a blank as "+", every other UTF-8 byte as "%XX".
    QByteArray encoded() const;

private:
    std::vector<std::pair<QString, QString>> m_entries;
};

// Adds `value` under `key` the way the site's REST server reads nested
// arrays: a map as key[entry], a list as key[index], null as nothing, flags
// as "true"/"false".
void appendFormField(FormFields &fields, const QString &key, const WsValue &value);

// The form of one web-service call: the token, the JSON format, the function,
// then the parameters.
FormFields webServiceForm(const QString &token, const QString &function, const WsParams &parameters);

// URL query encoding of one name or value.
QByteArray formEncode(const QString &text);

// An answer is an error document when its "exception" member is a non-empty
// string.
bool isErrorDocument(const QJsonObject &document);

// The trimmed value of the first of "message", "error", "errorcode",
// "debuginfo" that is non-blank text; else the fallback.
QString extractWsError(const QJsonObject &document, const QString &fallback = QStringLiteral("接口调用失败。"));

// Timeline paging. The site is asked page by page with the cursor of the
// previous page; these decide what a page adds and where the next one starts.
inline constexpr int kTimelinePageSize = 50;
inline constexpr int kTimelineMaxPages = 50;

// The page's events: "events" when it is a list, else "data"."events".
std::vector<QJsonObject> extractEvents(const QJsonObject &page);
// The next cursor: "lastid" (or "lasteventid") when it moves forward, else
// the greatest event id beyond the cursor, else the cursor itself.
qint64 extractNextCursor(const QJsonObject &page, const std::vector<QJsonObject> &events, qint64 cursor);
// Ascending due time, undated items last.
void sortTimeline(std::vector<TimelineItem> &items);

// Fetches the decoded answer for one cursor.
using TimelinePageFetcher = std::function<QCoro::Task<QJsonValue>(qint64 cursor)>;
// Reads every page (at most 50), dropping events without a usable id and
// events already seen, and returns them sorted. A page that is not a JSON
// object fails the whole read with MoodleApiException.
QCoro::Task<std::vector<TimelineItem>> collectTimeline(TimelinePageFetcher fetchPage);

// Demands a JSON object (MoodleApiException otherwise).
QJsonObject asJsonMap(const QJsonValue &value);

// Answers of the course operations; odd shapes give empty lists.
std::vector<CourseSummary> readMyCourses(const QJsonValue &answer);
std::vector<RecentCourse> readRecentCourses(const QJsonValue &answer);
std::vector<CourseContentSection> readCourseContents(const QJsonValue &answer);
// At most 8 distinct, non-empty contact names of the first course.
QStringList readCourseTeacherNames(const QJsonValue &answer);

// The login form's hidden token, trimmed; empty when the page has none.
QString extractLoginToken(const QString &page);
// Whether a page is the site's login page rather than a signed-in page.
bool looksLikeLoginPage(const QString &page);

} // namespace velmira::moodle
