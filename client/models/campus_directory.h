#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace velmira {

// One teacher of the campus directory, as the directory lists them. Texts
// are trimmed, empty when absent.
struct OfficialTeacherProfile {
    QString name;
    QString englishName;
    QString email;
    QString photoUrl;
    QString title;
    QString englishTitle;
    QString position;
    QString office;
    QStringList unitNames;

    QString displayName() const { return name.isEmpty() ? englishName : name; }
};

struct CampusDirectoryContact {
    QString chineseName;
    QString englishName;
    QString office;
    QStringList emails;
    QStringList responsibilities;
};

// One office of the university with its mailboxes, contact persons and
// staff in the order the directory gives them.
struct CampusDirectoryOrganization {
    QString chineseName;
    QString englishName;
    QString shortName;
    QString office;
    QStringList emails;
    QStringList responsibilities;
    QList<CampusDirectoryContact> contacts;
    QList<OfficialTeacherProfile> staff;
};

} // namespace velmira
