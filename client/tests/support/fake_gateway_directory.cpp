// The public directory of the fake gateway: the organisations document and
// the paged teacher search.

#include "support/fake_gateway.h"

#include "core/json_writer.h"

#include <QUrlQuery>

namespace velmira::test {

namespace {

// Serves the organisations document, the teacher search and a campus map page from state the test
// sets. A search is recorded first and then either parked in m_heldTeacherSearches or answered at
// once; both ways end in answerTeacherSearch, so filtering and paging are the same. Parked
// searches are released by index, which lets a test make answers arrive out of order.
const FakeHeaders kJson{{"Content-Type", "application/json"}};

// An empty unit or query does not restrict anything. The unit must equal one of the teacher's unit
// names, while query words match as parts of a text in any case.
bool matches(const FakeGateway::DirectoryTeacher &teacher, const QString &q, const QString &unit)
{
    if (!unit.isEmpty() && !teacher.unitNames.contains(unit))
        return false;
    // Every word of the query somewhere in the teacher's texts.
    for (const QString &word : q.split(u' ', Qt::SkipEmptyParts)) {
        // Different words may match in different fields: "ann prof" finds a teacher named Anna
        // with the title Professor.
        bool found = false;
        for (const QString &field : {teacher.name, teacher.englishName, teacher.email, teacher.title})
            found = found || field.contains(word, Qt::CaseInsensitive);
        if (!found)
            return false;
    }
    return true;
}

// The campus map page: a page object that records every call it gets, and a
// helper the test calls (by script) to report an event the way the real map
// does, by navigating its main frame to the program's own link.
const QByteArray kCampusMapPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>campus map</title></head>
<body style="margin:0;background:#dfe9d8"><div id="map" style="font:24px sans-serif;padding:24px">campus map</div>
<script>
window.velmiraCalls = [];
window.velmiraCampusMap = {
  applyState: function (state) { window.velmiraCalls.push(["applyState", JSON.stringify(state)]); },
  setMarkMode: function (on) { window.velmiraCalls.push(["setMarkMode", on]); }
};
window.velmiraReport = function (event) { window.location.href = "velmira://campus-map/" + event; };
window.addEventListener("load", function () { setTimeout(function () { window.velmiraReport("ready"); }, 50); });
</script></body></html>)HTML";

} // namespace

QByteArray FakeGateway::directoryTeacherJson(const DirectoryTeacher &teacher)
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"name", teacher.name)
        .member(u"name_en", teacher.englishName)
        .member(u"email", teacher.email)
        .member(u"title", teacher.title)
        .key(u"unit_names")
        .beginArray();
    for (const QString &unit : teacher.unitNames)
        writer.value(unit);
    writer.endArray();
    // Left out when empty, so a test can also produce teachers without this member.
    if (!teacher.matchType.isEmpty())
        writer.member(u"match_type", teacher.matchType);
    writer.member(u"source_updated_at", QStringLiteral("2026-08-01T00:00:00Z")).endObject();
    QByteArray json = writer.toUtf8();
    // Inserted just before the closing brace, so the text must start with a comma, as in ,"x":1.
    if (!teacher.extraMembers.isEmpty())
        json.insert(json.size() - 1, teacher.extraMembers);
    return json;
}

// The two directory routes go through handle with their endpoint, whereas the map page is counted
// and answered right here.
void FakeGateway::installDirectory()
{
    m_web.on(m_origin + QStringLiteral("/v1/directory/public/organizations"),
             [this](const std::shared_ptr<FakeExchange> &exchange) {
                 handle(Endpoint::DirectoryOrganizations, exchange);
             });
    m_web.on(m_origin + QStringLiteral("/v1/directory/public/teachers"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handle(Endpoint::DirectoryTeachers, exchange); });
    m_web.on(m_origin + QStringLiteral("/public/campus-map"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        ++m_campusMapLoads;
        exchange->respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, kCampusMapPage);
    });
}

void FakeGateway::directoryOrganizations(const std::shared_ptr<FakeExchange> &exchange)
{
    exchange->respond(200, kJson, m_directoryOrganizations);
}

void FakeGateway::directoryTeachers(const std::shared_ptr<FakeExchange> &exchange)
{
    const QUrlQuery query(exchange->request().url);
    // Recorded before the hold check, so a test sees a parked query as soon as it arrives.
    m_teacherQueries.append(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded));
    if (m_holdTeacherSearches) {
        // The stored pointer keeps the exchange alive until it is answered.
        m_heldTeacherSearches.append(exchange);
        return;
    }
    answerTeacherSearch(exchange);
}

// The entry stays in the list after its release, so the other indexes do not shift: 1 can be
// released before 0. The index must be in range.
void FakeGateway::releaseTeacherSearch(int index)
{
    answerTeacherSearch(m_heldTeacherSearches.at(index));
}

void FakeGateway::answerTeacherSearch(const std::shared_ptr<FakeExchange> &exchange)
{
    // The client may have dropped a parked search in the meantime; then there is nobody to answer.
    if (!exchange->isConnected())
        return;
    const QUrlQuery query(exchange->request().url);
    bool offsetOk = false;
    bool limitOk = false;
    const qint64 offset = query.queryItemValue(QStringLiteral("offset")).toLongLong(&offsetOk);
    const qint64 limit = query.queryItemValue(QStringLiteral("limit")).toLongLong(&limitOk);
    // Both parameters are required, as a missing one fails the number conversion. A limit of 1 to
    // 100 is accepted.
    if (!offsetOk || !limitOk || offset < 0 || limit < 1 || limit > 100) {
        exchange->respond(422, kJson, "{\"detail\":\"invalid paging\"}");
        return;
    }
    const QString q = query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    const QString unit = query.queryItemValue(QStringLiteral("unit"), QUrl::FullyDecoded);
    QList<QByteArray> found;
    QStringList units;
    for (const DirectoryTeacher &teacher : m_directoryTeachers) {
        if (!matches(teacher, q, unit))
            continue;
        found.append(directoryTeacherJson(teacher));
        // Units come from all matches, not just the requested page, without duplicates and in the
        // order first met.
        for (const QString &name : teacher.unitNames) {
            if (!units.contains(name))
                units.append(name);
        }
    }
    JsonWriter writer;
    writer.beginObject().key(u"items").beginArray();
    // With 25 matches, offset 20 and limit 10 this writes items 20 to 24. An offset past the end
    // gives an empty array, not an error. The items are already JSON, hence raw.
    for (qint64 i = offset; i < found.size() && i < offset + limit; ++i)
        writer.raw(QString::fromUtf8(found[i]));
    // total counts the matches before paging, so the client can tell whether more pages follow.
    writer.endArray().member(u"total", qint64(found.size())).member(u"offset", offset).member(u"limit", limit);
    writer.key(u"units").beginArray();
    for (const QString &name : units)
        writer.value(name);
    writer.endArray().endObject();
    exchange->respond(200, kJson, writer.toUtf8());
}

} // namespace velmira::test
