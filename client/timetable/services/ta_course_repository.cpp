/*
 * Keeps one list of entries per owner as JSON text in a key-value store, and brings over or sets
 * aside text found under older keys. Loading and every change go through withMutation, which
 * obtains the store, sets m_store and runs the operation: loadStored, revision checks, saveStored,
 * stateOf. The helpers that touch storage rely on m_store and so belong inside such an operation.
 * A change raises the collection revision by one and stamps that number on the entries it writes,
 * which lets stale callers be refused. An import takes two calls: previewImport computes a diff,
 * applyImportDiff checks it against storage and writes it.
 */
#include "timetable/services/ta_course_repository.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/owner_key.h"
#include "core/preference_store.h"
#include "core/saturating_cast.h"
#include "assistant/services/assistant_action_runtime.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <stdexcept>

namespace velmira {

const QString TaCourseStorageException::kSaveRefused = QStringLiteral("无法保存 TA 课配置。");
const QString TaCourseStorageException::kCleanupRefused = QStringLiteral("无法清理旧版 TA 课配置。");
const QString TaCourseStorageException::kBackupRefused = QStringLiteral("无法保存旧版 TA 课配置迁移备份。");

// These strings locate data already on users' devices; changing one leaves the text stored under
// it unread. The keys for one owner add a dot and an owner part, while the two unscoped keys are
// used as they stand.
const QString TaCourseRepository::kStoragePrefix = QStringLiteral("zuvi.ta_courses.v1");
const QString TaCourseRepository::kLegacyV2Prefix = QStringLiteral("schedule.ta_courses.v2");
const QString TaCourseRepository::kLegacyUnscopedKey = QStringLiteral("schedule.ta_courses");
const QString TaCourseRepository::kUnscopedBackupKey = QStringLiteral("zuvi.ta_courses.legacy_unscoped.v1");
const QString TaCourseRepository::kUndecodableBackupPrefix = QStringLiteral("zuvi.ta_courses.undecodable_backup.v1");

// A value outside the enum gives an empty string.
QString taCourseConflictTypeName(TaCourseConflictType type)
{
    switch (type) {
    case TaCourseConflictType::collectionRevisionMismatch:
        return QStringLiteral("collectionRevisionMismatch");
    case TaCourseConflictType::entryRevisionMismatch:
        return QStringLiteral("entryRevisionMismatch");
    case TaCourseConflictType::missingEntry:
        return QStringLiteral("missingEntry");
    case TaCourseConflictType::duplicateEntry:
        return QStringLiteral("duplicateEntry");
    case TaCourseConflictType::importHasConflicts:
        return QStringLiteral("importHasConflicts");
    }
    return {};
}

TaCourseConflictException::TaCourseConflictException(TaCourseConflictType type, std::optional<QString> entryId,
                                                     std::optional<qint64> expectedRevision,
                                                     std::optional<qint64> actualRevision)
    : m_type(type), m_entryId(std::move(entryId)), m_expectedRevision(expectedRevision),
      m_actualRevision(actualRevision)
{
    // Built in the body because toString reads the members initialised above.
    m_what = toString().toUtf8();
}

QString TaCourseConflictException::toString() const
{
    // Absent values print as null, for example
    // "TaCourseConflictException(TaCourseConflictType.missingEntry, entryId: a1, expectedRevision:
    // 3, actualRevision: null)".
    const auto number = [](std::optional<qint64> n) { return n ? QString::number(*n) : QStringLiteral("null"); };
    return QStringLiteral("TaCourseConflictException(TaCourseConflictType.") + taCourseConflictTypeName(m_type)
           + QStringLiteral(", entryId: ") + m_entryId.value_or(QStringLiteral("null"))
           + QStringLiteral(", expectedRevision: ") + number(m_expectedRevision)
           + QStringLiteral(", actualRevision: ") + number(m_actualRevision) + QLatin1Char(')');
}

std::optional<QString> SharedPreferencesTaCourseStore::getString(const QString &key)
{
    return m_preferences->getString(key);
}

bool SharedPreferencesTaCourseStore::setString(const QString &key, const QString &value)
{
    return m_preferences->setString(key, value);
}

bool SharedPreferencesTaCourseStore::remove(const QString &key)
{
    return m_preferences->remove(key);
}

namespace {

// Missing and empty text both count as "nothing stored".
bool isNonEmpty(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

// Integers are read as 64-bit values, because a double would round them above 2^53:
// 9007199254740993 would become 9007199254740992. Other numbers go through saturatingTruncate.
qint64 revisionNumber(const QJsonValue &value)
{
    if (value.toVariant().typeId() == QMetaType::LongLong)
        return value.toInteger();
    return saturatingTruncate<qint64>(value.toDouble());
}

// Local midnight of the start date in milliseconds. Entries without a date all get 0, so they tie
// here and are ordered by the later sort keys.
qint64 weekStartKey(const TaCourseEntry &entry)
{
    return entry.weekStart ? QDateTime(*entry.weekStart, QTime(0, 0)).toMSecsSinceEpoch() : 0;
}

int indexOfId(const QList<TaCourseEntry> &entries, const QString &id)
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].id == id)
            return i;
    }
    return -1;
}

} // namespace

TaCourseRepository::TaCourseRepository(StoreSource source) : m_source(std::move(source)) {}

// The lambda holds a copy of the shared pointer, which keeps the store alive as long as m_source
// exists, although callers receive a bare pointer.
TaCourseRepository::TaCourseRepository(std::shared_ptr<TaCoursePreferencesStore> store)
    : m_source([store]() -> QCoro::Task<TaCoursePreferencesStore *> { co_return store.get(); })
{
}

// Normalizing first gives every spelling that normalizeOwner maps to one name the same key.
QString TaCourseRepository::ownerHashForUsername(const QString &owner)
{
    return ownerKeyHash(AssistantActionRuntime::normalizeOwner(owner));
}

QString TaCourseRepository::storageKeyForUsername(const QString &owner)
{
    return kStoragePrefix + QLatin1Char('.') + ownerHashForUsername(owner);
}

QString TaCourseRepository::legacyV2KeyForUsername(const QString &owner)
{
    // Must reproduce the old key exactly, including the "=" padding that Qt keeps by default: a
    // normalized name "ab" ends the key in "YWI=".
    const QByteArray name = AssistantActionRuntime::normalizeOwner(owner).toUtf8();
    return kLegacyV2Prefix + QLatin1Char('.') + QString::fromLatin1(name.toBase64(QByteArray::Base64UrlEncoding));
}

QString TaCourseRepository::undecodableBackupKeyForUsername(const QString &owner)
{
    return kUndecodableBackupPrefix + QLatin1Char('.') + ownerHashForUsername(owner);
}

// Entries that are not single-week come first, then start week, weekday, start minute and id
// decide in that order. On the same weekday of the same week, minute 540 precedes minute 600.
// Ending on the id makes the order independent of the input order wherever ids are unique, as they
// are after decodePayload.
QList<TaCourseEntry> TaCourseRepository::sortedEntries(QList<TaCourseEntry> entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const TaCourseEntry &a, const TaCourseEntry &b) {
        const bool aSingle = a.repeatType == TaCourseRepeatType::singleWeek;
        const bool bSingle = b.repeatType == TaCourseRepeatType::singleWeek;
        if (aSingle != bSingle)
            return !aSingle;
        const qint64 aWeek = weekStartKey(a);
        const qint64 bWeek = weekStartKey(b);
        if (aWeek != bWeek)
            return aWeek < bWeek;
        if (a.weekday != b.weekday)
            return a.weekday < b.weekday;
        if (a.startMinutes != b.startMinutes)
            return a.startMinutes < b.startMinutes;
        return a.id < b.id; // QString compares UTF-16 code units
    });
    return entries;
}

// No value means the text as a whole is unusable, which callers treat differently from an empty
// list. Two shapes are accepted: an object with "entries" and an optional "revision", or a bare
// array, which counts as revision 0.
std::optional<TaCourseRepository::Stored> TaCourseRepository::decodePayload(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    QJsonValue list;
    qint64 revision = 0;
    if (document.isObject()) {
        const QJsonObject object = document.object();
        list = object.value(u"entries");
        const QJsonValue storedRevision = object.value(u"revision");
        if (!storedRevision.isUndefined() && !storedRevision.isNull()) {
            // A revision of another type, such as the string "5", makes the whole payload
            // undecodable; only a missing or null one falls back to 0.
            if (!storedRevision.isDouble())
                return std::nullopt;
            revision = revisionNumber(storedRevision);
        }
    } else {
        list = document.array();
    }
    // Also catches an object without "entries", whose value is undefined.
    if (!list.isArray())
        return std::nullopt;

    Stored stored;
    QSet<QString> seen;
    for (const QJsonValue &element : list.toArray()) {
        if (!element.isObject())
            continue;
        TaCourseEntry entry;
        // A FormatError costs only the entry concerned; any other exception rejects the payload.
        try {
            entry = TaCourseEntry::fromJson(element.toObject());
        } catch (const FormatError &) {
            continue;
        } catch (...) {
            return std::nullopt;
        }
        // The first entry with a given id wins.
        if (seen.contains(entry.id))
            continue;
        seen.insert(entry.id);
        stored.entries.append(entry);
    }
    // The collection revision is raised to at least that of its newest entry, and never left
    // negative. With 2 stored and an entry at 5 it becomes 5, so the next change is stamped 6 and
    // cannot repeat a number an entry already carries.
    stored.revision = std::max<qint64>(0, revision);
    for (const TaCourseEntry &entry : std::as_const(stored.entries))
        stored.revision = std::max(stored.revision, entry.revision);
    stored.entries = sortedEntries(std::move(stored.entries));
    return stored;
}

// decodePayload does not read "version"; it relies on "revision" and "entries" alone.
QString TaCourseRepository::encodePayload(qint64 revision, const QList<TaCourseEntry> &entries)
{
    JsonWriter writer;
    writer.beginObject().member(u"version", 1).member(u"revision", revision).key(u"entries").beginArray();
    for (const TaCourseEntry &entry : entries)
        entry.writeJson(writer);
    writer.endArray().endObject();
    return writer.toString();
}

// This old text names no owner, so it is set aside rather than given to whoever loads first. The
// backup is written before the original is removed, so a refused write loses nothing, and a run
// stopped in between can be repeated. An existing backup is not overwritten.
void TaCourseRepository::quarantineUnscopedLegacyIfNeeded()
{
    const std::optional<QString> unscoped = m_store->getString(kLegacyUnscopedKey);
    if (!isNonEmpty(unscoped))
        return;
    if (!isNonEmpty(m_store->getString(kUnscopedBackupKey)) && !m_store->setString(kUnscopedBackupKey, *unscoped))
        throw TaCourseStorageException(TaCourseStorageException::kBackupRefused);
    if (!m_store->remove(kLegacyUnscopedKey))
        throw TaCourseStorageException(TaCourseStorageException::kCleanupRefused);
}

// Called before text is replaced or removed. Only the first undecodable text per owner is kept,
// and a refused backup throws, which stops the caller before it destroys the original.
void TaCourseRepository::backUpIfUndecodable(const QString &owner, const std::optional<QString> &text)
{
    if (!isNonEmpty(text) || decodePayload(*text))
        return;
    const QString backupKey = undecodableBackupKeyForUsername(owner);
    if (isNonEmpty(m_store->getString(backupKey)))
        return;
    if (!m_store->setString(backupKey, *text))
        throw TaCourseStorageException(TaCourseStorageException::kSaveRefused);
}

void TaCourseRepository::removeLegacyV2IfNeeded(const QString &owner)
{
    const QString legacyKey = legacyV2KeyForUsername(owner);
    const std::optional<QString> legacy = m_store->getString(legacyKey);
    // Tests for presence, not content, so an empty leftover is removed as well.
    if (!legacy)
        return;
    backUpIfUndecodable(owner, legacy);
    if (!m_store->remove(legacyKey))
        throw TaCourseStorageException(TaCourseStorageException::kCleanupRefused);
}

// The current key takes precedence over the older one for the same owner. Reading can also write:
// it may set unscoped text aside, migrate a payload or remove an old key.
TaCourseRepository::Stored TaCourseRepository::loadStored(const QString &owner)
{
    quarantineUnscopedLegacyIfNeeded();
    const std::optional<QString> current = m_store->getString(storageKeyForUsername(owner));
    if (isNonEmpty(current)) {
        removeLegacyV2IfNeeded(owner);
        // Undecodable current text reads as an empty list at revision 0. The text itself stays in
        // place until saveStored backs it up and replaces it.
        return decodePayload(*current).value_or(Stored{});
    }
    const QString legacyKey = legacyV2KeyForUsername(owner);
    const std::optional<QString> legacy = m_store->getString(legacyKey);
    if (!isNonEmpty(legacy))
        return {};
    // A payload that does not decode stays where it is: migrating it would
    // replace the user's data with an empty list.
    const std::optional<Stored> decoded = decodePayload(*legacy);
    if (!decoded)
        return {};
    // Saved under the new key before the old one goes, so a failure at either step leaves the data
    // readable. The revision is carried over unchanged.
    saveStored(owner, decoded->revision, decoded->entries);
    if (!m_store->remove(legacyKey))
        throw TaCourseStorageException(TaCourseStorageException::kCleanupRefused);
    return *decoded;
}

void TaCourseRepository::saveStored(const QString &owner, qint64 revision, const QList<TaCourseEntry> &entries)
{
    const QString key = storageKeyForUsername(owner);
    // Looks at the text about to be overwritten, not at the new entries.
    backUpIfUndecodable(owner, m_store->getString(key));
    if (!m_store->setString(key, encodePayload(revision, entries)))
        throw TaCourseStorageException(TaCourseStorageException::kSaveRefused);
}

// The state carries the owner's hash instead of the name; applyImportDiff later uses it to tell
// whose data a diff was made from.
TaCourseState TaCourseRepository::stateOf(const QString &owner, const Stored &stored)
{
    return TaCourseState{ownerHashForUsername(owner), stored.revision, sortedEntries(stored.entries)};
}

// Runs `operation` as a plain call that returns a TaCourseState; it must not suspend. The lambdas
// capture `this`, so the repository has to outlive the returned task.
template <typename Operation>
QCoro::Task<TaCourseState> TaCourseRepository::withMutation(Operation operation)
{
    // Once the storage is at hand, everything runs in one synchronous step:
    // nothing of another window can come between the read, the checks and
    // the write.
    auto step = [this, operation = std::move(operation)]() -> QCoro::Task<TaCourseState> {
        TaCoursePreferencesStore *store = co_await m_source();
        if (!store)
            throw std::runtime_error("no preference store");
        // Set anew for each operation, since the source is asked every time.
        m_store = store;
        co_return operation();
    };
    co_return co_await m_chain.run(std::move(step));
}

// Uses the same path as the changes because loadStored may write. Here and in the methods below,
// arguments are taken by value so that they survive suspension.
QCoro::Task<TaCourseState> TaCourseRepository::load(QString owner)
{
    auto operation = [this, owner] { return stateOf(owner, loadStored(owner)); };
    co_return co_await withMutation(std::move(operation));
}

// expectedRevision is that of the collection here, whereas updateEntry and deleteEntry expect the
// entry's own. With the collection at 7, an add expecting 7 stores the entry at 8 and moves the
// collection to 8; a second add still expecting 7 is refused.
QCoro::Task<TaCourseState> TaCourseRepository::addEntry(QString owner, TaCourseEntry entry, qint64 expectedRevision)
{
    auto operation = [this, owner, entry, expectedRevision] {
        Stored stored = loadStored(owner);
        if (stored.revision != expectedRevision)
            throw TaCourseConflictException(TaCourseConflictType::collectionRevisionMismatch, std::nullopt,
                                            expectedRevision, stored.revision);
        if (indexOfId(stored.entries, entry.id) >= 0)
            throw TaCourseConflictException(TaCourseConflictType::duplicateEntry, entry.id, std::nullopt,
                                            std::nullopt);
        const qint64 next = stored.revision + 1;
        stored.entries.append(entry.copyWith(next));
        stored.entries = sortedEntries(std::move(stored.entries));
        saveStored(owner, next, stored.entries);
        return stateOf(owner, Stored{next, stored.entries});
    };
    co_return co_await withMutation(std::move(operation));
}

namespace {

// The stored entry `id` at `expectedRevision`, or the conflict why not.
int checkedEntryIndex(const QList<TaCourseEntry> &entries, const QString &id, qint64 expectedRevision)
{
    const int index = indexOfId(entries, id);
    if (index < 0)
        throw TaCourseConflictException(TaCourseConflictType::missingEntry, id, expectedRevision, std::nullopt);
    if (entries[index].revision != expectedRevision)
        throw TaCourseConflictException(TaCourseConflictType::entryRevisionMismatch, id, expectedRevision,
                                        entries[index].revision);
    return index;
}

} // namespace

QCoro::Task<TaCourseState> TaCourseRepository::updateEntry(QString owner, TaCourseEntry entry,
                                                           qint64 expectedRevision)
{
    auto operation = [this, owner, entry, expectedRevision] {
        Stored stored = loadStored(owner);
        const int index = checkedEntryIndex(stored.entries, entry.id, expectedRevision);
        // An edit that changes nothing writes nothing and keeps all revisions. It comes after the
        // revision check, so a stale caller gets the conflict even then.
        if (stored.entries[index].hasSameCourseFields(entry))
            return stateOf(owner, stored);
        const qint64 next = stored.revision + 1;
        // The revision inside the caller's entry is ignored; an entry at 4 in a collection at 9 is
        // stored at 10.
        stored.entries[index] = entry.copyWith(next);
        stored.entries = sortedEntries(std::move(stored.entries));
        saveStored(owner, next, stored.entries);
        return stateOf(owner, Stored{next, stored.entries});
    };
    co_return co_await withMutation(std::move(operation));
}

QCoro::Task<TaCourseState> TaCourseRepository::deleteEntry(QString owner, QString entryId, qint64 expectedRevision)
{
    auto operation = [this, owner, entryId, expectedRevision] {
        Stored stored = loadStored(owner);
        const int index = checkedEntryIndex(stored.entries, entryId, expectedRevision);
        stored.entries.removeAt(index);
        // No remaining entry carries this number, which is why the payload stores the collection
        // revision separately. Removal keeps the order, so no new sort is needed.
        const qint64 next = stored.revision + 1;
        saveStored(owner, next, stored.entries);
        return stateOf(owner, Stored{next, stored.entries});
    };
    co_return co_await withMutation(std::move(operation));
}

// Compares only and stores nothing. The imported list is taken as the complete wanted content, so
// a stored entry it leaves out becomes a delete.
TaCourseImportDiff TaCourseRepository::previewImport(const TaCourseState &state, const QList<TaCourseEntry> &imported)
{
    TaCourseImportDiff diff;
    diff.ownerHash = state.ownerHash;
    diff.baseRevision = state.revision;
    QHash<QString, TaCourseEntry> current;
    for (const TaCourseEntry &entry : state.entries)
        current.insert(entry.id, entry);
    QSet<QString> seen;
    for (const TaCourseEntry &entry : imported) {
        // The first occurrence of an id is classified below; each repeat adds a conflict, which is
        // enough to make applyImportDiff refuse the diff.
        if (seen.contains(entry.id)) {
            diff.conflicts.append({entry.id});
            continue;
        }
        seen.insert(entry.id);
        const auto found = current.constFind(entry.id);
        // Equal course fields need no action, whatever the revisions say. Otherwise the revisions
        // decide: with the stored entry at 5, an import at 5 is an update expecting 5, and an
        // import at 3 is a conflict.
        if (found == current.cend())
            diff.adds.append(entry);
        else if (found->hasSameCourseFields(entry))
            continue;
        else if (found->revision == entry.revision)
            diff.updates.append({entry, found->revision});
        else
            diff.conflicts.append({entry.id});
    }
    // Ids in conflict are in `seen` too, so none of them is also listed for deletion.
    for (const TaCourseEntry &entry : sortedEntries(state.entries)) {
        if (!seen.contains(entry.id))
            diff.deletes.append({entry, entry.revision});
    }
    diff.adds = sortedEntries(std::move(diff.adds));
    return diff;
}

QCoro::Task<TaCourseState> TaCourseRepository::applyImportDiff(QString owner, TaCourseImportDiff diff)
{
    // Refused before storage is touched; only the first conflicting id is reported.
    if (!diff.conflicts.isEmpty())
        throw TaCourseConflictException(TaCourseConflictType::importHasConflicts, diff.conflicts.constFirst().id,
                                        std::nullopt, std::nullopt);
    auto operation = [this, owner, diff] {
        Stored stored = loadStored(owner);
        // A diff made for another owner is reported as a revision mismatch too, so the two numbers
        // in the exception can be equal.
        if (diff.ownerHash != ownerHashForUsername(owner) || diff.baseRevision != stored.revision)
            throw TaCourseConflictException(TaCourseConflictType::collectionRevisionMismatch, std::nullopt,
                                            diff.baseRevision, stored.revision);
        // All adds, updates and deletes are checked before the first change, so a conflict leaves
        // the stored list as it was.
        for (const TaCourseEntry &add : diff.adds) {
            if (indexOfId(stored.entries, add.id) >= 0)
                throw TaCourseConflictException(TaCourseConflictType::duplicateEntry, add.id, std::nullopt,
                                                std::nullopt);
        }
        for (const TaCourseImportUpdate &update : diff.updates)
            checkedEntryIndex(stored.entries, update.entry.id, update.expectedRevision);
        for (const TaCourseImportDelete &removal : diff.deletes)
            checkedEntryIndex(stored.entries, removal.entry.id, removal.expectedRevision);
        // Placed after the checks, so an empty diff from an old revision still conflicts; an
        // up-to-date one causes no write.
        if (!diff.hasChanges())
            return stateOf(owner, stored);

        // The whole import counts as one change: from 12, every added or updated entry is stamped
        // 13 and the collection moves to 13.
        const qint64 next = stored.revision + 1;
        QList<TaCourseEntry> entries = stored.entries;
        for (const TaCourseImportDelete &removal : diff.deletes) {
            // Looked up again because each removal shifts the positions after it. The id can be
            // gone already if the diff lists it twice.
            const int index = indexOfId(entries, removal.entry.id);
            if (index >= 0)
                entries.removeAt(index);
        }
        for (const TaCourseImportUpdate &update : diff.updates) {
            // Negative only when the same id was also listed for deletion, in which case the
            // deletion stands.
            const int index = indexOfId(entries, update.entry.id);
            if (index >= 0)
                entries[index] = update.entry.copyWith(next);
        }
        for (const TaCourseEntry &add : diff.adds)
            entries.append(add.copyWith(next));
        // Appended entries sit at the end until this sort puts them in their place, so the saved
        // text and the returned state share one order.
        entries = sortedEntries(std::move(entries));
        saveStored(owner, next, entries);
        return stateOf(owner, Stored{next, entries});
    };
    co_return co_await withMutation(std::move(operation));
}

} // namespace velmira
