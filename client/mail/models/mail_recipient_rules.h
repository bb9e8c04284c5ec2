#pragma once

#include "campus/models/campus_directory.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace velmira {

// Declaration order matters: on equal scores a person comes first.
enum class MailRecipientKind { person, organization };

// One address the To row may offer.
struct MailRecipientSuggestion {
    QString email;
    QString name;
    QString detail;
    MailRecipientKind kind = MailRecipientKind::person;
    QStringList searchValues;
    QStringList nameValues;
};

namespace mailrecipients {

inline constexpr qsizetype kMaxSuggestions = 18;
inline constexpr int kMatchLimit = 89;

// Trimmed, lower-cased, blanks and "·_-—（）()" removed; dots and "@" kept.
QString normalize(const QString &text);
// Exactly one "@", not first, and at least three characters after it.
bool looksLikeEmail(const QString &text);
// The candidate's score against a normalised query; lower is better.
int score(const MailRecipientSuggestion &candidate, const QString &normalizedQuery);

// The directory's mailboxes, contact persons and staff, organisation by
// organisation.
QList<MailRecipientSuggestion> organizationSuggestions(const QList<CampusDirectoryOrganization> &organizations);
// A teacher the server found for a query (no organisation around it).
MailRecipientSuggestion teacherSuggestion(const OfficialTeacherProfile &teacher);

// The matching directory candidates (all of them for an empty query),
// followed by the server's teachers, one per address (a person replaces an
// organisation mailbox), ranked and cut to 18.
QList<MailRecipientSuggestion> rank(const QString &query, const QList<MailRecipientSuggestion> &directory,
                                    const QList<OfficialTeacherProfile> &serverTeachers);

} // namespace mailrecipients
} // namespace velmira
