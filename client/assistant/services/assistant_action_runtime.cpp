/*
 * Reduces courses, timeline items, mails and TA course entries to comparable digests, and tests an
 * action's owner and expiry. Each identity method lists its record's fields as text behind a tag
 * for the kind, and identityOf alone normalises, joins and hashes them. The order and number of
 * parts shape the digest, so adding, dropping or moving one changes every identity of that kind.
 * Nothing is kept between calls.
 */
#include "assistant/services/assistant_action_runtime.h"

#include "timetable/models/campus_time.h"
#include "course_site/models/course_summary.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"

#include <QCryptographicHash>

namespace velmira {

QString AssistantActionRuntime::normalizeOwner(const QString &owner)
{
    return owner.trimmed().toLower();
}

QString AssistantActionRuntime::identityOf(const QStringList &parts)
{
    QStringList normalized;
    normalized.reserve(parts.size());
    // Edits that change only case or outer spaces leave the digest as it was: " Course " and
    // "course" are the same part.
    for (const QString &part : parts)
        normalized.append(part.trimmed().toLower());
    // The separator keeps neighbouring parts apart; without it {"ab", "c"} and {"a", "bc"} would
    // hash alike.
    const QByteArray digest =
        QCryptographicHash::hash(normalized.join(QChar(0x1F)).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex());
}

QString AssistantActionRuntime::instantPart(const std::optional<Instant> &instant)
{
    // A missing instant still fills its place in the joined text, so the parts after it do not
    // shift.
    return instant ? instant->toIso8601Utc() : QString();
}

QString AssistantActionRuntime::courseIdentity(const CourseSummary &course)
{
    // The names and category count as well as the id, so a renamed course no longer matches its
    // earlier identity.
    return identityOf({QStringLiteral("course"), QString::number(course.id), course.fullName, course.shortName,
                       course.categoryName});
}

QString AssistantActionRuntime::timelineIdentity(const TimelineItem &item)
{
    // With the due time among the parts, a moved deadline gives a new identity even though the ids
    // stay the same.
    return identityOf({QStringLiteral("timeline"), QString::number(item.id), QString::number(item.courseId),
                       QString::number(item.instanceId), item.moduleName, item.name, item.courseName,
                       instantPart(item.dueAt)});
}

QString AssistantActionRuntime::mailIdentity(MailFolder folder, qint64 uid, qint64 uidValidity)
{
    return identityOf({QStringLiteral("mail"), mailFolderName(folder), QString::number(uid),
                       QString::number(uidValidity)});
}

QString AssistantActionRuntime::mailAttachmentIdentity(MailFolder folder, qint64 uid, qint64 uidValidity,
                                                       const QString &partId)
{
    return identityOf({QStringLiteral("mail_attachment"), mailFolderName(folder), QString::number(uid),
                       QString::number(uidValidity), partId});
}

QString AssistantActionRuntime::taCourseEntryIdentity(qint64 collectionRevision, const TaCourseEntry &entry)
{
    std::optional<Instant> weekStart;
    if (entry.weekStart)
        weekStart = zuviCampusClockToUtc(ZuviCampusDateTime::atMinutes(*entry.weekStart, 0));
    // Each field counts: moving the start from 600 to 605 changes the digest, and so does a new
    // entry or collection revision with all else equal.
    return identityOf({QStringLiteral("ta_course_entry"), entry.id, entry.title, entry.location,
                       QString::number(entry.weekday), QString::number(entry.startMinutes),
                       QString::number(entry.endMinutes), taCourseRepeatTypeName(entry.repeatType),
                       instantPart(weekStart), QString::number(entry.revision), QString::number(collectionRevision)});
}

QString AssistantActionRuntime::taCourseCollectionIdentity(qint64 collectionRevision)
{
    // Stands for the list as a whole: it depends on the revision alone, not on the entries.
    return identityOf({QStringLiteral("ta_course_collection"), QString::number(collectionRevision)});
}

bool AssistantActionRuntime::actionBelongsToOwner(const AssistantAction &action, const QString &accountName)
{
    const QString owner = normalizeOwner(action.sessionOwner);
    // Without the emptiness test a blank owner would equal a blank account name and the action
    // would pass as owned.
    return !owner.isEmpty() && owner == normalizeOwner(accountName);
}

bool AssistantActionRuntime::actionExpired(const AssistantAction &action, Instant now)
{
    // The moment of expiry itself counts as expired, and an action without an expiry never
    // expires.
    return action.expiresAt && *action.expiresAt <= now;
}

} // namespace velmira
