/*
 * Builds and ranks the addresses offered for a recipient query. organizationSuggestions() flattens
 * the campus directory into candidates, and rank() takes such a list together with the query and
 * the teachers a server returned. rank() filters, merges by address, scores, sorts and cuts.
 * score() expects a query that has already been through normalize(), which rank() does once at its
 * start. Nothing but a constant regular expression is kept between calls.
 */
#include "mail/models/mail_recipient_rules.h"

#include "campus/models/directory_search.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace velmira::mailrecipients {

namespace {

// Keeps the order and drops empty texts, so joined details get no stray separators and an absent
// field adds no empty search value.
QStringList nonEmpty(const QStringList &texts)
{
    QStringList out;
    for (const QString &text : texts) {
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

QStringList baseValues(const CampusDirectoryOrganization &organization)
{
    return nonEmpty({organization.chineseName, organization.englishName, organization.shortName, organization.office})
        + organization.responsibilities;
}

QStringList teacherValues(const OfficialTeacherProfile &teacher)
{
    return nonEmpty({teacher.name, teacher.englishName, teacher.email, teacher.title, teacher.englishTitle,
                     teacher.position, teacher.office})
        + teacher.unitNames;
}

QString teacherDetail(const OfficialTeacherProfile &teacher)
{
    return nonEmpty(QStringList(teacher.unitNames) << teacher.position << teacher.title << teacher.office)
        .join(QStringLiteral(" · "));
}

} // namespace

// Query and candidate fields both go through this, which keeps them comparable: "Li-Wei (HR)"
// becomes "liweihr". A query made only of removed characters ends up empty and counts as no query.
QString normalize(const QString &text)
{
    static const QRegularExpression removed(QStringLiteral("[\\s·_\\-—（）()]+"));
    QString out = text.trimmed().toLower();
    out.remove(removed);
    return out;
}

bool looksLikeEmail(const QString &text)
{
    const qsizetype at = text.indexOf(u'@');
    // With "b.c" after the "@" the length test just passes, with "bc" it fails.
    return at > 0 && text.count(u'@') == 1 && text.size() - at - 1 >= 3;
}

int score(const MailRecipientSuggestion &candidate, const QString &q)
{
    // Without a query, mailboxes score 2 and persons 4, so organisations lead the list although
    // the kind order alone would put persons first.
    if (q.isEmpty())
        return candidate.kind == MailRecipientKind::organization ? 2 : 4;
    // Address tests come before name tests and the first hit decides. The address loses its "-"
    // and "_" too, so the query "li_wei" equals the local part "li-wei" and scores 1.
    const QString e = normalize(candidate.email);
    const QString l = e.section(u'@', 0, 0);
    const QString n = normalize(candidate.name);
    if (e == q)
        return 0;
    if (l == q)
        return 1;
    if (e.startsWith(q))
        return 2;
    if (e.contains(q))
        return 3;
    if (n == q)
        return 4;
    if (n.startsWith(q))
        return 6;
    if (n.contains(q))
        return 8;
    // A result of 1000 becomes 100, which is above kMatchLimit; others are shifted by 10, past the
    // grades above. A result of 79 gives 89 and is still kept by rank(), 80 gives 90 and is not.
    const int d = DirectorySearch::score(q, candidate.nameValues, candidate.searchValues);
    return d == 1000 ? 100 : 10 + d;
}

QList<MailRecipientSuggestion> organizationSuggestions(const QList<CampusDirectoryOrganization> &organizations)
{
    QList<MailRecipientSuggestion> list;
    for (const CampusDirectoryOrganization &org : organizations) {
        const QStringList base = baseValues(org);
        for (const QString &email : org.emails)
            list.append({email, org.chineseName.isEmpty() ? org.englishName : org.chineseName,
                         org.shortName.isEmpty() ? org.office : org.shortName, MailRecipientKind::organization,
                         base + QStringList{email}, {}});
        for (const CampusDirectoryContact &contact : org.contacts) {
            // A contact with no name is shown under the organisation's Chinese name, but
            // nameValues holds only the contact's own names.
            const QString name = !contact.chineseName.isEmpty() ? contact.chineseName
                : !contact.englishName.isEmpty()                 ? contact.englishName
                                                                 : org.chineseName;
            for (const QString &email : contact.emails)
                list.append({email, name, nonEmpty({org.chineseName, contact.office}).join(QStringLiteral(" · ")),
                             MailRecipientKind::person,
                             base + nonEmpty({contact.chineseName, contact.englishName, contact.office})
                                 + contact.responsibilities + QStringList{email},
                             nonEmpty({contact.chineseName, contact.englishName})});
        }
        for (const OfficialTeacherProfile &teacher : org.staff) {
            if (teacher.email.isEmpty())
                continue;
            MailRecipientSuggestion candidate = teacherSuggestion(teacher);
            if (candidate.detail.isEmpty())
                candidate.detail = org.chineseName;
            // Lets a teacher be found by the organisation's names and responsibilities too, which
            // teacherSuggestion() cannot know.
            candidate.searchValues += base;
            list.append(candidate);
        }
    }
    return list;
}

MailRecipientSuggestion teacherSuggestion(const OfficialTeacherProfile &teacher)
{
    return {teacher.email, teacher.displayName(), teacherDetail(teacher), MailRecipientKind::person,
            teacherValues(teacher), nonEmpty({teacher.name, teacher.englishName})};
}

QList<MailRecipientSuggestion> rank(const QString &query, const QList<MailRecipientSuggestion> &directory,
                                    const QList<OfficialTeacherProfile> &serverTeachers)
{
    const QString q = normalize(query);
    QList<MailRecipientSuggestion> candidates;
    for (const MailRecipientSuggestion &candidate : directory) {
        if (q.isEmpty() || score(candidate, q) <= kMatchLimit)
            candidates.append(candidate);
    }
    // The match limit does not apply here: a server teacher who scores 100 locally still stays and
    // sorts behind the real matches.
    for (const OfficialTeacherProfile &teacher : serverTeachers) {
        if (!teacher.email.isEmpty())
            candidates.append(teacherSuggestion(teacher));
    }
    QList<MailRecipientSuggestion> unique;
    // Maps the trimmed, lower-cased address to an index in unique. Entries there are appended or
    // overwritten in place, so stored indexes stay valid. Of two persons with one address the
    // first wins, which puts the directory before the server.
    QHash<QString, qsizetype> positions;
    for (const MailRecipientSuggestion &candidate : candidates) {
        const QString key = candidate.email.trimmed().toLower();
        if (!looksLikeEmail(key))
            continue;
        const auto found = positions.constFind(key);
        if (found == positions.constEnd()) {
            positions.insert(key, unique.size());
            unique.append(candidate);
        } else if (candidate.kind == MailRecipientKind::person
                   && unique[*found].kind == MailRecipientKind::organization) {
            unique[*found] = candidate;
        }
    }
    QList<std::pair<int, MailRecipientSuggestion>> scored;
    for (const MailRecipientSuggestion &candidate : unique)
        scored.append({score(candidate, q), candidate});
    // Stable, so entries equal in score, kind and name keep their order from unique.
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        if (a.second.kind != b.second.kind)
            return a.second.kind < b.second.kind;
        return a.second.name < b.second.name;
    });
    QList<MailRecipientSuggestion> result;
    for (qsizetype i = 0; i < std::min<qsizetype>(kMaxSuggestions, scored.size()); ++i)
        result.append(scored[i].second);
    return result;
}

} // namespace velmira::mailrecipients
