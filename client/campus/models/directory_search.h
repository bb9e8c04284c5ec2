#pragma once

#include "campus/models/campus_directory.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace velmira {

// How well a typed query matches names and other texts of the campus
// directory: Chinese characters or their pinyin, with or without blanks,
// full pinyin or initials, either name order, honorifics, one typing error.
// Lower is better: 0 equal, 4 prefix, 8 contained, 16 within one edit (query
// alias of 3 or more characters), 1000 no match; a blank query scores 0.
class DirectorySearch {
public:
    static int score(const QString &query, const QStringList &names, const QStringList &values);
    // The query against a teacher's names and every other text of the profile.
    static int scoreTeacher(const OfficialTeacherProfile &profile, const QString &query);
    // The query against an organisation's texts, its contacts and its staff.
    static int scoreOrganization(const CampusDirectoryOrganization &organization, const QString &query);
    static bool matchesOrganization(const CampusDirectoryOrganization &organization, const QString &query)
    {
        return scoreOrganization(organization, query) < 1000;
    }
    // Whether the query names the teacher as a whole: pinyin in either order,
    // honorifics dropped; a family name or initials alone do not.
    static bool isExactTeacherName(const OfficialTeacherProfile &profile, const QString &query);
    static bool isExactOrganizationName(const CampusDirectoryOrganization &organization, const QString &query);
    // Whether one of the teacher's units is the organisation, its teacher
    // unit or one of its departments.
    static bool teacherBelongsToOrganization(const OfficialTeacherProfile &profile,
                                             const CampusDirectoryOrganization &organization);

    static QStringList teacherValues(const OfficialTeacherProfile &profile);
    // The whole-name aliases a person's name or a query gives (not cached).
    static QSet<QString> exactPersonAliases(const QString &text);
    // Trimmed, lower-cased, everything but a-z, 0-9 and CJK removed.
    static QString normalized(const QString &text);

    // The aliases of a text as a name or as another value (cached, at most
    // 2,048 texts per kind).
    static QSet<QString> aliases(const QString &text, bool name);
    // Toneless pinyin, one syllable per Chinese character separated by
    // blanks, traditional characters read as simplified, ü written v;
    // other characters copied.
    static QString pinyin(const QString &text);
    static bool isWithinOneEdit(const QString &a, const QString &b);
    static int aliasScore(const QString &candidate, const QString &queryAlias);
};

} // namespace velmira
