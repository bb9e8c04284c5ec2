#pragma once

#include "core/instant.h"
#include "assistant/models/assistant_action.h"
#include "mail/models/mail_models.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace velmira {

struct CourseSummary;
struct TaCourseEntry;
struct TimelineItem;

// Target identities, ownership and expiry of assistant actions. Between the
// moment the assistant proposes an action and the moment the user confirms
// it, the target may have changed or another account may have logged in; an
// identity is a digest over what made the target the one the user saw, and
// whoever acts recomputes it from live data and compares. Pure functions.
class AssistantActionRuntime {
public:
    // Trimmed and lower-cased; also the key of per-owner storage.
    static QString normalizeOwner(const QString &owner);

    // The lower-case hex SHA-256 of the parts, each trimmed and lower-cased,
    // joined by U+001F. Parts are not escaped: a part holding U+001F shifts
    // the boundaries, which no caller can exploit because every part comes
    // from the client's own data.
    static QString identityOf(const QStringList &parts);
    // An instant as an identity part ("...t...z" after lower-casing); the
    // empty text when there is none.
    static QString instantPart(const std::optional<Instant> &instant);

    static QString courseIdentity(const CourseSummary &course);
    static QString timelineIdentity(const TimelineItem &item);
    // A mail by its folder's member name ("inbox", "sent", "drafts",
    // "trash"), UID and UIDVALIDITY: the same UID under a new UIDVALIDITY is
    // another mail.
    static QString mailIdentity(MailFolder folder, qint64 uid, qint64 uidValidity);
    static QString mailAttachmentIdentity(MailFolder folder, qint64 uid, qint64 uidValidity, const QString &partId);
    // An entry as seen at one collection revision: the same entry seen after
    // any change to the list no longer matches. A single-week entry's week
    // enters as the UTC instant of its Monday's midnight on the campus clock,
    // the clock all TA times are kept in.
    static QString taCourseEntryIdentity(qint64 collectionRevision, const TaCourseEntry &entry);
    static QString taCourseCollectionIdentity(qint64 collectionRevision);

    // True when the action names an owner and it is the given account, both
    // normalised. An action with a blank owner belongs to nobody.
    static bool actionBelongsToOwner(const AssistantAction &action, const QString &accountName);
    // The same test against the account a session lease snapshots. A template
    // so these records stay below the session controller that hands out leases.
    template <typename Lease>
    static bool actionBelongsToLease(const AssistantAction &action, const Lease &lease)
    {
        return actionBelongsToOwner(action, lease.username());
    }
    // True when the action has an expiry that is not after `now`.
    static bool actionExpired(const AssistantAction &action, Instant now);
};

} // namespace velmira
