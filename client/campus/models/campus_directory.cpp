/*
 * Reads the directory's JSON into plain value structs and derives the key that ties a teacher to
 * the teacher reviews. Each fromJson takes its fields through the helpers text, texts and objects.
 * The last of these calls the element type's own fromJson, so reading an organisation also reads
 * its contacts and staff, and each staff profile its links and sections. No state is shared
 * between calls.
 */
#include "campus/models/campus_directory.h"

#include "core/format_error.h"

#include <QCryptographicHash>

#include <algorithm>

namespace velmira {

namespace {

// A missing key and a blank string both come out empty, so callers cannot tell them apart.
QString text(const JsonValue &object, QStringView key)
{
    return object.value(key).toString().trimmed();
}

// Order and duplicates are kept: ["a ", 5, " ", "a"] gives ["a", "a"].
QStringList texts(const JsonValue &object, QStringView key)
{
    QStringList out;
    for (const JsonValue &element : object.value(key).elements()) {
        if (!element.isString())
            continue;
        const QString value = element.toString().trimmed();
        if (!value.isEmpty())
            out.append(value);
    }
    return out;
}

// T must offer a static fromJson taking a JsonValue. Skipped elements leave no gap, so an index in
// the result need not match the index in the JSON array.
template <typename T>
QList<T> objects(const JsonValue &object, QStringView key)
{
    QList<T> out;
    for (const JsonValue &element : object.value(key).elements()) {
        if (element.isObject())
            out.append(T::fromJson(element));
    }
    return out;
}

} // namespace

// The match is case-sensitive once the ends are trimmed: " college " is accepted, "College"
// throws.
CampusDirectoryCategory campusDirectoryCategoryFromText(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed == u"college")
        return CampusDirectoryCategory::college;
    if (trimmed == u"research_institute")
        return CampusDirectoryCategory::researchInstitute;
    if (trimmed == u"administration")
        return CampusDirectoryCategory::administration;
    throw FormatError(QStringLiteral("未知目录分类：") + trimmed);
}

// There is no default label, so a compiler that checks enum switches can report a newly added
// category here. The empty return is reached only by a value outside the enumerators.
QString campusDirectoryCategoryText(CampusDirectoryCategory category)
{
    switch (category) {
    case CampusDirectoryCategory::college: return QStringLiteral("college");
    case CampusDirectoryCategory::researchInstitute: return QStringLiteral("research_institute");
    case CampusDirectoryCategory::administration: return QStringLiteral("administration");
    }
    return {};
}

// The braces fill the members in declaration order. Both are strings, so reordering them in the
// struct would swap name and URL without a compile error.
OfficialTeacherLink OfficialTeacherLink::fromJson(const JsonValue &object)
{
    return {text(object, u"name"), text(object, u"url")};
}

OfficialTeacherSectionItem OfficialTeacherSectionItem::fromJson(const JsonValue &object)
{
    return {text(object, u"title"), text(object, u"content"), text(object, u"link")};
}

OfficialTeacherSection OfficialTeacherSection::fromJson(const JsonValue &object)
{
    return {text(object, u"name"), objects<OfficialTeacherSectionItem>(object, u"items")};
}

QString OfficialTeacherProfile::displayTitle() const
{
    QStringList parts;
    if (!position.isEmpty())
        parts << position;
    if (!title.isEmpty())
        parts << title;
    return parts.join(QStringLiteral(" · "));
}

// An assigned key wins outright; the identity fields are hashed only when it is empty.
QString OfficialTeacherProfile::reviewKey() const
{
    if (!assignedReviewKey.isEmpty())
        return assignedReviewKey;
    return buildTeacherReviewKey(email, name, englishName, profileUrl, unitNames);
}

OfficialTeacherProfile OfficialTeacherProfile::fromJson(const JsonValue &object)
{
    OfficialTeacherProfile p;
    p.name = text(object, u"name");
    p.englishName = text(object, u"name_en");
    p.email = text(object, u"email");
    p.title = text(object, u"title");
    p.englishTitle = text(object, u"title_en");
    p.position = text(object, u"position");
    p.office = text(object, u"office");
    p.telephone = text(object, u"telephone");
    p.academicCn = text(object, u"academic_cn");
    p.academicEn = text(object, u"academic_en");
    p.educationCn = text(object, u"education_cn");
    p.educationEn = text(object, u"education_en");
    p.unitNames = texts(object, u"unit_names");
    p.primaryAppointments = objects<OfficialTeacherLink>(object, u"primary_appointments");
    p.crossAppointments = objects<OfficialTeacherLink>(object, u"cross_appointments");
    p.photoUrl = text(object, u"photo_url");
    p.profileUrl = text(object, u"profile_url");
    // The optional stays unset unless the value is an object. An empty object still sets it, to a
    // link with two empty strings.
    if (const JsonValue &timetable = object.value(u"timetable"); timetable.isObject())
        p.timetable = OfficialTeacherLink::fromJson(timetable);
    p.profileLinks = objects<OfficialTeacherLink>(object, u"profile_links");
    p.sections = objects<OfficialTeacherSection>(object, u"sections");
    // Anything but "exact", a missing value included, reads as candidate, so a profile counts as
    // exact only when the data says so.
    p.matchType = object.value(u"match_type").toString().trimmed() == u"exact" ? OfficialTeacherMatchType::exact
                                                                                : OfficialTeacherMatchType::candidate;
    p.assignedReviewKey = text(object, u"review_key");
    return p;
}

CampusDirectoryContact CampusDirectoryContact::fromJson(const JsonValue &object)
{
    return {text(object, u"name_cn"),  text(object, u"name_en"), text(object, u"office"),
            texts(object, u"phones"), texts(object, u"emails"), texts(object, u"responsibilities")};
}

CampusDirectoryOrganization CampusDirectoryOrganization::fromJson(const JsonValue &object)
{
    CampusDirectoryOrganization o;
    o.id = text(object, u"id");
    // A missing or non-text category is as unknown as a misspelt one.
    o.category = campusDirectoryCategoryFromText(object.value(u"category").toString());
    o.chineseName = text(object, u"name_cn");
    o.englishName = text(object, u"name_en");
    o.shortName = text(object, u"short_name");
    o.website = text(object, u"website_url");
    o.teacherUnit = text(object, u"teacher_unit");
    o.office = text(object, u"office");
    o.phones = texts(object, u"phones");
    o.emails = texts(object, u"emails");
    o.responsibilities = texts(object, u"responsibilities");
    o.contacts = objects<CampusDirectoryContact>(object, u"contacts");
    o.staff = objects<OfficialTeacherProfile>(object, u"staff");
    return o;
}

OfficialTeacherPage OfficialTeacherPage::fromJson(const JsonValue &object)
{
    OfficialTeacherPage page;
    page.items = objects<OfficialTeacherProfile>(object, u"items");
    // A total that cannot be read as an integer becomes 0, so a page can hold items and still
    // report 0.
    page.total = object.value(u"total").toInteger().value_or(0);
    return page;
}

// The first non-empty source decides alone: with a profile URL present, a changed e-mail or name
// leaves the key as it was. The prefixes keep the three kinds of identity apart. Any change to a
// prefix, a separator, the lower-casing or the unit order gives different keys for the same
// teachers.
QString buildTeacherReviewKey(const QString &email, const QString &name, const QString &englishName,
                              const QString &profileUrl, const QStringList &unitNames)
{
    const QString profile = profileUrl.trimmed().toLower();
    const QString mail = email.trimmed().toLower();
    QString identity;
    if (!profile.isEmpty()) {
        identity = QStringLiteral("profile|") + profile;
    } else if (!mail.isEmpty()) {
        identity = QStringLiteral("email|") + mail;
    } else {
        // Sorting and de-duplicating make the key independent of how the units are listed. For
        // name "Ann", no English name and units ["B", "a", "b "], the list becomes ["b", "a"],
        // then ["a", "b"], and the identity is "name|ann||a,b".
        QStringList units;
        for (const QString &unit : unitNames) {
            const QString value = unit.trimmed().toLower();
            if (!value.isEmpty() && !units.contains(value))
                units << value;
        }
        // QString's operator< compares UTF-16 code units.
        std::sort(units.begin(), units.end());
        identity = QStringLiteral("name|") + name.trimmed().toLower() + u'|' + englishName.trimmed().toLower() + u'|'
                   + units.join(u',');
    }
    // The digest has 64 lower-case hex digits, of which 40 are kept, so a derived key is 45
    // characters long with its prefix.
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("tchr_") + QString::fromLatin1(digest.left(40));
}

} // namespace velmira
