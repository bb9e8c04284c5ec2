/*
 * Builds an account profile from loosely shaped portal JSON in two stages. The account entry is
 * read by fixed key spellings at its top level; the resource card is searched recursively, because
 * a field there may sit at any depth, either under its own key or in an object that names the
 * field and holds its value beside it. Card values then replace entry values in a copy, and a
 * field the card lacks keeps what it had.
 */
#include "models/portal_account_profile.h"

#include "core/display_text.h"
#include "core/saturating_cast.h"

#include <QStringList>

#include <initializer_list>

namespace velmira {

namespace {

using Keys = std::initializer_list<QStringView>;

// A missing member and one of another type both give an empty string. Bidi controls go before
// trimming, so spaces they enclosed at the ends are trimmed too.
QString plainText(const JsonValue &entry, QStringView key)
{
    const JsonValue &value = entry.value(key);
    return value.isString() ? withoutBidiControls(value.toString()).trimmed() : QString();
}

// The first member holding a non-blank string; other types are skipped, not
// converted.
QString firstText(const JsonValue &entry, Keys keys)
{
    for (QStringView key : keys) {
        const QString text = plainText(entry, key);
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

// Integers are tried first so that a large id does not pass through a double, which holds whole
// numbers exactly only up to 2^53. Text must be a whole decimal number after trimming: " 42 "
// gives 42, while "42a" or a value too large for qint64 gives no id.
std::optional<qint64> readUserId(const JsonValue &value)
{
    if (value.isInteger())
        return value.toInteger();
    if (value.isNumber())
        return saturatingTruncate<qint64>(value.toDouble());
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

// Lower case, then only a-z, 0-9 and CJK unified ideographs, so "College
// Name", "college_name" and "collegeName" are one name.
QString normalizedName(const JsonValue &value)
{
    if (!value.isString())
        return QString();
    const QString lowered = value.toString().trimmed().toLower();
    QString out;
    out.reserve(lowered.size());
    for (const QChar c : lowered) {
        const char16_t u = c.unicode();
        // Other characters are dropped, not replaced: "Student-Level 2" becomes "studentlevel2",
        // and text with nothing left becomes empty.
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= 0x4E00 && u <= 0x9FFF))
            out.append(c);
    }
    return out;
}

// Wraps the key as a JSON string so that object keys and name values go through the same
// normalisation.
QString normalizedKey(const QString &key)
{
    return normalizedName(JsonValue(key));
}

// Declared ahead because displayValue and firstDisplayValue call each other to unwrap nested
// objects.
QString displayValue(const JsonValue &value);

// Keys are tried in the order given, and a present but empty value moves on to the next key.
QString firstDisplayValue(const JsonValue &object, Keys keys)
{
    for (QStringView key : keys) {
        if (!object.contains(key))
            continue;
        const QString text = displayValue(object.value(key));
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

QString displayValue(const JsonValue &value)
{
    switch (value.type()) {
    case JsonValue::Type::String:
        return withoutBidiControls(value.toString()).trimmed();
    case JsonValue::Type::Number:
        return value.numberText().trimmed();
    case JsonValue::Type::Object:
        return firstDisplayValue(value, {u"displayValue", u"displayvalue", u"showName", u"showname", u"text",
                                         u"label", u"name", u"value"});
    // Arrays, booleans and null have no single text to show, so the caller goes on searching.
    default:
        return QString();
    }
}

// Labels are compared exactly after trimming, so case matters; identifiers are compared in
// normalised form and must be listed that way, as an entry such as "collegeName" would never
// match.
struct FieldNames {
    QStringList labels;
    QStringList identifiers;
};

bool matchesIdentifier(const JsonValue &value, const QStringList &identifiers)
{
    if (value.isArray()) {
        for (const JsonValue &element : value.elements()) {
            if (matchesIdentifier(element, identifiers))
                return true;
        }
        return false;
    }
    const QString name = normalizedName(value);
    // A name with no letters, digits or ideographs left normalises to empty and matches nothing.
    return !name.isEmpty() && identifiers.contains(name);
}

// Tells whether an object is a descriptor of the wanted field, such as {"fieldName": "xb",
// "value": ...}; either an identifier member or a visible label is enough.
bool describesField(const JsonValue &object, const FieldNames &names)
{
    for (QStringView key : {u"name", u"fieldname", u"fieldName", u"domkey", u"domKey", u"id"}) {
        if (object.contains(key) && matchesIdentifier(object.value(key), names.identifiers))
            return true;
    }
    for (QStringView key : {u"label", u"title", u"fieldlabel", u"fieldLabel"}) {
        const JsonValue &label = object.value(key);
        if (label.isString() && names.labels.contains(label.toString().trimmed()))
            return true;
    }
    return false;
}

// Depth-first: the first non-empty value found.
QString searchField(const JsonValue &value, const FieldNames &names)
{
    if (value.isArray()) {
        for (const JsonValue &element : value.elements()) {
            const QString found = searchField(element, names);
            if (!found.isEmpty())
                return found;
        }
        return QString();
    }
    if (!value.isObject())
        return QString();

    // Direct keys come first: {"college": "Law"} gives "Law". If the value has no text, the loop
    // goes on and the later steps still look inside it.
    for (const JsonValue::Member &member : value.members()) {
        if (names.identifiers.contains(normalizedKey(member.first))) {
            const QString found = displayValue(member.second);
            if (!found.isEmpty())
                return found;
        }
    }
    // {"label": "学院", "value": {"name": "Law"}} has no matching key but describes the college
    // field, so its value is unwrapped to "Law". The keys "name" and "label" are not tried on the
    // descriptor itself, since there they hold the field's name, not its value.
    if (describesField(value, names)) {
        const QString found = firstDisplayValue(value, {u"displayValue", u"displayvalue", u"showName", u"showname",
                                                        u"valueSpan", u"valuespan", u"text", u"value"});
        if (!found.isEmpty())
            return found;
    }
    // Descending last lets a match on this object win over one nested deeper.
    for (const JsonValue::Member &member : value.members()) {
        const QString found = searchField(member.second, names);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

const FieldNames &collegeNames()
{
    static const FieldNames names{
        {QStringLiteral("学院"), QStringLiteral("所属学院"), QStringLiteral("所在学院"), QStringLiteral("学部"),
         QStringLiteral("Faculty"), QStringLiteral("College"), QStringLiteral("School")},
        {QStringLiteral("college"), QStringLiteral("collegename"), QStringLiteral("faculty"),
         QStringLiteral("facultyname"), QStringLiteral("school"), QStringLiteral("schoolname"),
         QStringLiteral("academy"), QStringLiteral("academyname"), QStringLiteral("xy"), QStringLiteral("xymc"),
         QStringLiteral("ssxy"), QStringLiteral("ssxymc")}};
    return names;
}

const FieldNames &genderNames()
{
    static const FieldNames names{
        {QStringLiteral("性别")},
        {QStringLiteral("sex"), QStringLiteral("sexname"), QStringLiteral("gender"), QStringLiteral("gendername"),
         QStringLiteral("xb"), QStringLiteral("xbmc")}};
    return names;
}

const FieldNames &studentLevelNames()
{
    static const FieldNames names{
        {QStringLiteral("学生层次"), QStringLiteral("学生类别"), QStringLiteral("学生类型"), QStringLiteral("培养层次"),
         QStringLiteral("学历层次"), QStringLiteral("Student Level"), QStringLiteral("Student Type"),
         QStringLiteral("Student Category"), QStringLiteral("Programme Level")},
        {QStringLiteral("studentlevel"), QStringLiteral("studenttype"), QStringLiteral("studentcategory"),
         QStringLiteral("educationlevel"), QStringLiteral("programmelevel"), QStringLiteral("degreelevel"),
         QStringLiteral("pycc"), QStringLiteral("xslb"), QStringLiteral("xslx")}};
    return names;
}

} // namespace

PortalAccountProfile PortalAccountProfile::fromPortalJson(const JsonValue &entry)
{
    PortalAccountProfile profile;
    profile.username = plainText(entry, u"username");
    profile.jobs = plainText(entry, u"jobs");
    profile.subcompanyName = plainText(entry, u"subcompanyname");
    profile.departmentName = plainText(entry, u"deptname");
    profile.icon = plainText(entry, u"icon");
    profile.college = firstText(entry, {u"college", u"collegename", u"collegeName", u"faculty", u"facultyname",
                                        u"facultyName", u"school", u"schoolname", u"schoolName", u"xy", u"xymc"});
    profile.studentLevel =
        firstText(entry, {u"studentlevel", u"studentLevel", u"studenttype", u"studentType", u"studentcategory",
                          u"studentCategory", u"educationlevel", u"educationLevel", u"pycc", u"xslb"});
    profile.gender = firstText(entry, {u"sex", u"gender"});
    profile.dormitory = firstText(entry, {u"dormitory", u"dorm"});
    profile.userId = readUserId(entry.value(u"userid"));
    return profile;
}

PortalAccountProfile PortalAccountProfile::mergeResourceCardJson(const JsonValue &card) const
{
    PortalAccountProfile merged = *this;
    const auto take = [&card](QString &field, const FieldNames &names) {
        const QString found = searchField(card, names);
        if (!found.isEmpty())
            field = found;
    };
    // Each field has its own walk over the card, so the three values may come from different
    // objects.
    take(merged.college, collegeNames());
    take(merged.gender, genderNames());
    take(merged.studentLevel, studentLevelNames());
    return merged;
}

bool PortalAccountProfile::isEmpty() const
{
    return username.isEmpty() && jobs.isEmpty() && subcompanyName.isEmpty() && departmentName.isEmpty()
        && college.isEmpty() && studentLevel.isEmpty() && gender.isEmpty() && dormitory.isEmpty();
}

QString PortalAccountProfile::majorName() const
{
    return departmentName.isEmpty() ? subcompanyName : departmentName;
}

} // namespace velmira
