/*
 * Supplies a fixed table of campus places and reads, writes, copies and searches the places a user
 * has saved. Built-in places are searched through normalizePlaceText, which ignores separators,
 * while user places are compared with their spacing intact. CampusUserPlace::fromJson checks one
 * field after another through the small readers at the top and throws FormatError at the first bad
 * one. A place it returns has exactly one coordinate pair, on the map or geographic, and toJson
 * writes back only the coordinates that are set.
 */
#include "campus/models/campus_place.h"

#include "core/format_error.h"

#include <QRegularExpression>

#include <cmath>

namespace velmira {

namespace {

// "V 15", "v_15" and "V-15" all become "v15". The en dash in codes such as "D1–D6" is not in the
// class and stays. Text made only of separators becomes empty.
QString normalizePlaceText(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s_\\-]+"));
    QString out = text.trimmed().toLower();
    out.remove(separators);
    return out;
}

// The limit applies after trimming and counts UTF-16 code units, so a character outside the basic
// plane uses two. A missing key is reported as not being a string.
QString requiredText(const JsonValue &object, QStringView key, int maxLength)
{
    const JsonValue &value = object.value(key);
    if (!value.isString())
        throw FormatError(key.toString() + QStringLiteral(" must be a string"));
    const QString text = value.toString().trimmed();
    if (text.isEmpty() || text.size() > maxLength)
        throw FormatError(key.toString() + QStringLiteral(" is invalid"));
    return text;
}

// Tells only that the key is there; whether its value is usable is left to finiteNumber.
bool present(const JsonValue &object, QStringView key)
{
    return !object.value(key).isAbsent();
}

// The finite test has to come before any range check: comparisons with NaN are false, so NaN would
// pass both tests in inRange.
double finiteNumber(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (!value.isNumber() || !std::isfinite(value.toDouble()))
        throw FormatError(key.toString() + QStringLiteral(" must be a finite number"));
    return value.toDouble();
}

// Both bounds are allowed. The complaint is appended directly to the key, so it must begin with a
// space, as in "map_x is outside the campus map".
double inRange(const JsonValue &object, QStringView key, double low, double high, const QString &complaint)
{
    const double value = finiteNumber(object, key);
    if (value < low || value > high)
        throw FormatError(key.toString() + complaint);
    return value;
}

// The text goes to the parser untrimmed, unlike the texts read by requiredText.
Instant instant(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (!value.isString())
        throw FormatError(key.toString() + QStringLiteral(" must be a string"));
    const std::optional<Instant> parsed = Instant::parseIso8601(value.toString());
    if (!parsed)
        throw FormatError(key.toString() + QStringLiteral(" is invalid"));
    return *parsed;
}

// The values fill CampusPlace by position, so the parameter order here has to follow the order of
// its members.
CampusPlace place(const char *id, const char *code, const char *name, const char *english, double x, double y,
                  const char *description, QStringList aliases)
{
    return {QString::fromUtf8(id),  QString::fromUtf8(code), QString::fromUtf8(name), QString::fromUtf8(english),
            x, y, QString::fromUtf8(description), std::move(aliases)};
}

QStringList list(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out << QString::fromUtf8(item);
    return out;
}

} // namespace

// Gives "T1 · 师雅楼" for a place with a code and just "行政楼" for one without.
QString CampusPlace::displayName() const
{
    return code.isEmpty() ? chineseName : code + QStringLiteral(" · ") + chineseName;
}

bool CampusPlace::matches(const QString &query) const
{
    const QString q = normalizePlaceText(query);
    // A blank query, or one made only of separators, matches every place, so an empty search box
    // filters nothing out.
    if (q.isEmpty())
        return true;
    // The query may run on past the code: "T4 201" becomes "t4201", which starts with "t4". The
    // empty check is needed because every string starts with an empty one, and places without a
    // code would then match any query.
    const QString normalizedCode = normalizePlaceText(code);
    if (!normalizedCode.isEmpty() && q.startsWith(normalizedCode))
        return true;
    if (normalizedCode.contains(q) || normalizePlaceText(chineseName).contains(q)
        || normalizePlaceText(englishName).contains(q))
        return true;
    // Aliases carry the members of a range: "d3" does not occur in the code "D1–D6" and is found
    // only through the alias "d3".
    for (const QString &alias : aliases) {
        if (normalizePlaceText(alias).contains(q))
            return true;
    }
    return false;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Coordinates are fractions between 0 and 1, with x growing eastwards and y
// southwards: the place described as furthest north-west has 0.15, 0.07. Names repeat, as 教学楼 does
// for T4 to T7, so tell places apart by id.
const QList<CampusPlace> &CampusPlace::builtIn()
{
    static const QList<CampusPlace> places{
        place("t1", "T1", "师雅楼", "Business and Management Building", 0.72, 0.56,
              "位于教学区东南侧，靠近大学会堂和行政楼一侧。", list({"工商管理楼", "business", "management"})),
        place("t2", "T2", "人文楼", "Humanities Building", 0.65, 0.57, "位于 T1 西侧、T3 东侧，教学区南侧道路附近。",
              list({"humanities"})),
        place("t3", "T3", "格物楼", "Science Building", 0.59, 0.55, "位于教学区南侧，T2 西侧、V25 东侧。",
              list({"科学楼", "science"})),
        place("t4", "T4", "教学楼", "Teaching Building", 0.735, 0.345, "位于学习资源中心北侧、校园湖西北侧。",
              list({"teaching building"})),
        place("t5", "T5", "教学楼", "Teaching Building", 0.695, 0.37, "位于 T4 西侧、学习资源中心北侧。",
              list({"teaching building"})),
        place("t6", "T6", "教学楼", "Teaching Building", 0.645, 0.4, "位于 T5 西南侧、T7 东侧，靠近学习资源中心。",
              list({"teaching building"})),
        place("t7", "T7", "教学楼", "Teaching Building", 0.592, 0.414, "位于 T6 西侧、T8 东侧。",
              list({"teaching building"})),
        place("t8", "T8", "博简楼", "CEFC Building", 0.53, 0.435, "位于 T7 西侧、T29 东北侧。", list({"cefc"})),
        place("t29", "T29", "教学楼", "Teaching Building", 0.48, 0.47, "位于 T8 西南侧、V24 东侧。",
              list({"teaching building"})),
        place("lrc", "LRC", "学习资源中心", "Learning Resource Centre", 0.7, 0.44,
              "位于教学区东侧，T4–T7 南侧、校园湖西侧。", list({"图书馆", "library", "learning resource center"})),
        place("administration", "", "行政楼", "Administration Building", 0.865, 0.575, "位于校园东南侧，大学会堂东侧。",
              list({"administration"})),
        place("university-hall", "", "大学会堂", "University Hall", 0.82, 0.6, "位于行政楼西侧、体育馆东北侧。",
              list({"university hall"})),
        place("sports-complex", "", "体育馆", "Sports Complex", 0.72, 0.66,
              "位于教学区南侧、大学会堂西南侧，靠近金同路。", list({"gym", "gymnasium", "sports complex"})),
        place("performance-theatre", "", "演艺厅", "Performance Theatre", 0.825, 0.49, "位于校园湖东南侧、大学会堂北侧。",
              list({"theatre", "theater"})),
        place("arts-hall", "", "艺馨厅", "Arts Hall", 0.76, 0.2, "位于校园东北侧，V16 东北方向。", list({"arts hall"})),
        place("creative-clusters", "", "文化创意群落", "Cultural Creativity Clusters", 0.865, 0.39,
              "位于校园湖东侧、演艺厅东北方向。", list({"cultural creativity clusters"})),
        place("sports-park", "", "体育公园", "Sports Park", 0.34, 0.22, "位于校园西北区域、一期宿舍区东侧。",
              list({"操场", "运动场", "sports park"})),
        place("ias", "", "高等研究院", "Institute for Advanced Study", 0.15, 0.07, "位于校园最西北侧、一期宿舍区北侧。",
              list({"ias", "institute for advanced study"})),
        place("dorm-d1-d6", "D1–D6", "一期宿舍区", "Phase 1 Residential Area", 0.15, 0.26,
              "位于校园西北侧环形住宿区，体育公园西侧。", list({"d1", "d2", "d3", "d4", "d5", "d6", "宿舍"})),
        place("dorm-v15-v23", "V15–V23", "宿舍区", "Residential Area", 0.56, 0.34, "位于教学楼 T4–T8 北侧和西侧。",
              list({"v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "宿舍"})),
        place("dorm-v24-v29", "V24–V29", "宿舍区", "Residential Area", 0.46, 0.6, "位于教学区西南侧、金同路北侧。",
              list({"v24", "v25", "v26", "v27", "v28", "v29", "宿舍"})),
    };
    return places;
}

// Only the ends are trimmed and case ignored: the query "a-b" does not find a place named "a b".
bool CampusUserPlace::matches(const QString &query) const
{
    const QString q = query.trimmed().toLower();
    return q.isEmpty() || name.toLower().contains(q) || note.toLower().contains(q);
}

// Id, coordinates and creation time carry over, and this object is unchanged. The new texts are
// stored as given, without the trimming or length limits of fromJson.
CampusUserPlace CampusUserPlace::copyWith(const QString &newName, const QString &newNote, Instant updated) const
{
    CampusUserPlace copy = *this;
    copy.name = newName;
    copy.note = newNote;
    copy.updatedAt = updated;
    return copy;
}

// The result is built in a local, so a throw at any step leaves the caller with no half-filled
// place. Keys not read here are ignored.
CampusUserPlace CampusUserPlace::fromJson(const JsonValue &object)
{
    CampusUserPlace p;
    p.id = requiredText(object, u"id", 96);
    p.name = requiredText(object, u"name", 60);
    // The note may be left out or blank, but if present it must be a string of at most 160 code
    // units after trimming.
    const JsonValue &note = object.value(u"note");
    if (!note.isAbsent()) {
        if (!note.isString() || note.toString().trimmed().size() > 160)
            throw FormatError(QStringLiteral("note is invalid"));
        p.note = note.toString().trimmed();
    }
    // One key is enough to claim a pair. A lone map_x therefore passes the next test and fails
    // later, when map_y is not a finite number.
    const bool mapPair = present(object, u"map_x") || present(object, u"map_y");
    const bool geoPair = present(object, u"longitude") || present(object, u"latitude");
    // Equal flags mean either no pair at all or keys from both: map_x together with latitude sets
    // both flags and is refused.
    if (mapPair == geoPair)
        throw FormatError(QStringLiteral("exactly one coordinate pair must be provided"));
    if (mapPair) {
        p.mapX = inRange(object, u"map_x", 0, 1, QStringLiteral(" is outside the campus map"));
        p.mapY = inRange(object, u"map_y", 0, 1, QStringLiteral(" is outside the campus map"));
    } else {
        p.longitude = inRange(object, u"longitude", -180, 180, QStringLiteral(" is outside the valid range"));
        p.latitude = inRange(object, u"latitude", -90, 90, QStringLiteral(" is outside the valid range"));
    }
    p.createdAt = instant(object, u"created_at");
    p.updatedAt = instant(object, u"updated_at");
    return p;
}

// The note is written even when empty, which fromJson accepts.
JsonValue CampusUserPlace::toJson() const
{
    QList<JsonValue::Member> members{{QStringLiteral("id"), JsonValue(id)},
                                     {QStringLiteral("name"), JsonValue(name)},
                                     {QStringLiteral("note"), JsonValue(note)}};
    // Unset coordinates are left out rather than written as 0, because a key from the other pair
    // would make fromJson see two pairs and refuse the place.
    const auto number = [&members](const char *key, const std::optional<double> &value) {
        if (value)
            members.append({QString::fromLatin1(key), JsonValue::fromDouble(*value)});
    };
    number("longitude", longitude);
    number("latitude", latitude);
    number("map_x", mapX);
    number("map_y", mapY);
    members.append({QStringLiteral("created_at"), JsonValue(createdAt.toIso8601Utc())});
    members.append({QStringLiteral("updated_at"), JsonValue(updatedAt.toIso8601Utc())});
    return JsonValue::object(members);
}

} // namespace velmira
