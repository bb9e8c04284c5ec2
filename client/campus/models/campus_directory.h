#pragma once

#include "core/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmira {

// The campus directory as the gateway and the shipped document give it. Every
// reader is lenient where the directory allows it: a text that is not a
// string reads as empty (trimmed), a list of texts keeps only its non-empty
// strings, a list of records only its object elements. The one strict field
// is an organisation's category.

enum class CampusDirectoryCategory { college, researchInstitute, administration };

// The category of a trimmed text; FormatError "未知目录分类：<text>" otherwise.
CampusDirectoryCategory campusDirectoryCategoryFromText(const QString &text);
QString campusDirectoryCategoryText(CampusDirectoryCategory category);

struct OfficialTeacherLink {
    QString name;
    QString url;

    static OfficialTeacherLink fromJson(const JsonValue &object);
    friend bool operator==(const OfficialTeacherLink &, const OfficialTeacherLink &) = default;
};

struct OfficialTeacherSectionItem {
    QString title;
    QString content;
    QString link;

    static OfficialTeacherSectionItem fromJson(const JsonValue &object);
    friend bool operator==(const OfficialTeacherSectionItem &, const OfficialTeacherSectionItem &) = default;
};

// A titled block of a teacher's official profile.
struct OfficialTeacherSection {
    QString name;
    QList<OfficialTeacherSectionItem> items;

    static OfficialTeacherSection fromJson(const JsonValue &object);
    friend bool operator==(const OfficialTeacherSection &, const OfficialTeacherSection &) = default;
};

// How the gateway matched a profile to the search query.
enum class OfficialTeacherMatchType { exact, candidate };

// One teacher's official profile.
struct OfficialTeacherProfile {
    QString name;
    QString englishName;
    QString email;
    QString title;
    QString englishTitle;
    QString position;
    QString office;
    QString telephone;
    QString academicCn;
    QString academicEn;
    QString educationCn;
    QString educationEn;
    QStringList unitNames;
    QList<OfficialTeacherLink> primaryAppointments;
    QList<OfficialTeacherLink> crossAppointments;
    QString photoUrl;
    QString profileUrl;
    std::optional<OfficialTeacherLink> timetable;
    QList<OfficialTeacherLink> profileLinks;
    QList<OfficialTeacherSection> sections;
    OfficialTeacherMatchType matchType = OfficialTeacherMatchType::candidate;
    // The key the gateway assigned, possibly empty; reviewKey() falls back.
    QString assignedReviewKey;

    QString displayName() const { return name.isEmpty() ? englishName : name; }
    // The position and the title, empty ones left out, joined with " · ".
    QString displayTitle() const;
    // The name of this teacher in the teacher reviews.
    QString reviewKey() const;
    bool isExactMatch() const { return matchType == OfficialTeacherMatchType::exact; }

    static OfficialTeacherProfile fromJson(const JsonValue &object);
    friend bool operator==(const OfficialTeacherProfile &, const OfficialTeacherProfile &) = default;
};

// A department or contact person of an organisation.
struct CampusDirectoryContact {
    QString chineseName;
    QString englishName;
    QString office;
    QStringList phones;
    QStringList emails;
    QStringList responsibilities;

    static CampusDirectoryContact fromJson(const JsonValue &object);
    friend bool operator==(const CampusDirectoryContact &, const CampusDirectoryContact &) = default;
};

// One organisation (college, research institute or administrative office).
struct CampusDirectoryOrganization {
    QString id;
    CampusDirectoryCategory category = CampusDirectoryCategory::college;
    QString chineseName;
    QString englishName;
    QString shortName;
    QString website;
    // The unit under which the gateway files this organisation's teachers.
    QString teacherUnit;
    QString office;
    QStringList phones;
    QStringList emails;
    QStringList responsibilities;
    QList<CampusDirectoryContact> contacts;
    QList<OfficialTeacherProfile> staff;

    // Throws FormatError for a category outside the three.
    static CampusDirectoryOrganization fromJson(const JsonValue &object);
    friend bool operator==(const CampusDirectoryOrganization &, const CampusDirectoryOrganization &) = default;
};

// One page of the gateway's teacher search.
struct OfficialTeacherPage {
    QList<OfficialTeacherProfile> items;
    // Matching profiles over all pages.
    qint64 total = 0;

    static OfficialTeacherPage fromJson(const JsonValue &object);
    friend bool operator==(const OfficialTeacherPage &, const OfficialTeacherPage &) = default;
};

// "tchr_" and the first 40 hex digits of the SHA-256 of the teacher's
// identity: the profile URL, else the e-mail, else name, English name and
// the sorted, de-duplicated unit names.
QString buildTeacherReviewKey(const QString &email, const QString &name, const QString &englishName,
                              const QString &profileUrl, const QStringList &unitNames);

} // namespace velmira
