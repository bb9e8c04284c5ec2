#pragma once

#include "timetable/models/ta_course_entry.h"

#ifndef Q_MOC_RUN
#include "core/serial_chain.h"

#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class PreferenceStore;

// One owner's TA course list as the store holds it: entries in store order.
struct TaCourseState {
    QString ownerHash;
    qint64 revision = 0;
    QList<TaCourseEntry> entries;
};

enum class TaCourseConflictType {
    collectionRevisionMismatch,
    entryRevisionMismatch,
    missingEntry,
    duplicateEntry,
    importHasConflicts,
};

QString taCourseConflictTypeName(TaCourseConflictType type);

// A write refused because the caller's view of the list is out of date.
class TaCourseConflictException : public std::exception {
public:
    TaCourseConflictException(TaCourseConflictType type, std::optional<QString> entryId,
                              std::optional<qint64> expectedRevision, std::optional<qint64> actualRevision);

    TaCourseConflictType type() const { return m_type; }
    const std::optional<QString> &entryId() const { return m_entryId; }
    std::optional<qint64> expectedRevision() const { return m_expectedRevision; }
    std::optional<qint64> actualRevision() const { return m_actualRevision; }
    // "TaCourseConflictException(TaCourseConflictType.missingEntry, entryId: a, expectedRevision: 3,
    // actualRevision: null)"
    QString toString() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    TaCourseConflictType m_type;
    std::optional<QString> m_entryId;
    std::optional<qint64> m_expectedRevision;
    std::optional<qint64> m_actualRevision;
    QByteArray m_what;
};

// The store refused a write or removal; the message is for the user.
class TaCourseStorageException : public std::exception {
public:
    static const QString kSaveRefused;
    static const QString kCleanupRefused;
    static const QString kBackupRefused;

    explicit TaCourseStorageException(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    QString toString() const { return QStringLiteral("TaCourseStorageException: ") + m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

struct TaCourseImportUpdate {
    TaCourseEntry entry;
    qint64 expectedRevision = 0;
};
struct TaCourseImportConflict {
    QString id;
};
struct TaCourseImportDelete {
    TaCourseEntry entry;
    qint64 expectedRevision = 0;
};

// What importing a file would change, computed against one state.
struct TaCourseImportDiff {
    QString ownerHash;
    qint64 baseRevision = 0;
    QList<TaCourseEntry> adds;
    QList<TaCourseImportUpdate> updates;
    QList<TaCourseImportConflict> conflicts;
    QList<TaCourseImportDelete> deletes;

    // Conflicts do not count.
    bool hasChanges() const { return !adds.isEmpty() || !updates.isEmpty() || !deletes.isEmpty(); }
};

// The repository's only access to storage. Every call is synchronous.
class TaCoursePreferencesStore {
public:
    virtual ~TaCoursePreferencesStore() = default;
    virtual std::optional<QString> getString(const QString &key) = 0;
    // True when stored.
    virtual bool setString(const QString &key, const QString &value) = 0;
    // True when the key is gone afterwards.
    virtual bool remove(const QString &key) = 0;
};

// Over the application's preference store, which must outlive it.
class SharedPreferencesTaCourseStore final : public TaCoursePreferencesStore {
public:
    explicit SharedPreferencesTaCourseStore(PreferenceStore &preferences) : m_preferences(&preferences) {}
    std::optional<QString> getString(const QString &key) override;
    bool setString(const QString &key, const QString &value) override;
    bool remove(const QString &key) override;

private:
    PreferenceStore *m_preferences;
};

// Each user's TA course entries in the preference store, one compact JSON
// payload per user. Writes are checked against the revision the caller last
// saw, so an edit from a stale view, a stale assistant proposal or a stale
// import preview is refused instead of overwriting newer data. Reads migrate
// the two older layouts.
//
// Operations of one repository run one after another in call order; each
// reads, checks and writes without waiting in between, so operations of
// repositories of other windows over the same store never interleave either.
// Mutations throw TaCourseConflictException or TaCourseStorageException;
// failures of the store itself pass through unchanged.
class TaCourseRepository {
public:
    static const QString kStoragePrefix;         // "zuvi.ta_courses.v1"
    static const QString kLegacyV2Prefix;        // "schedule.ta_courses.v2"
    static const QString kLegacyUnscopedKey;     // "schedule.ta_courses"
    static const QString kUnscopedBackupKey;     // "zuvi.ta_courses.legacy_unscoped.v1"
    static const QString kUndecodableBackupPrefix; // "zuvi.ta_courses.undecodable_backup.v1"

    // Hands out the storage; may wait (the application opens its preferences
    // asynchronously) and may fail, which fails the operation.
    using StoreSource = std::function<QCoro::Task<TaCoursePreferencesStore *>()>;

    explicit TaCourseRepository(StoreSource source);
    // Storage that is ready at once.
    explicit TaCourseRepository(std::shared_ptr<TaCoursePreferencesStore> store);
    TaCourseRepository(const TaCourseRepository &) = delete;
    TaCourseRepository &operator=(const TaCourseRepository &) = delete;

    static QString ownerHashForUsername(const QString &owner);
    static QString storageKeyForUsername(const QString &owner);
    static QString legacyV2KeyForUsername(const QString &owner);
    static QString undecodableBackupKeyForUsername(const QString &owner);

    QCoro::Task<TaCourseState> load(QString owner);
    QCoro::Task<TaCourseState> addEntry(QString owner, TaCourseEntry entry, qint64 expectedRevision);
    QCoro::Task<TaCourseState> updateEntry(QString owner, TaCourseEntry entry, qint64 expectedRevision);
    QCoro::Task<TaCourseState> deleteEntry(QString owner, QString entryId, qint64 expectedRevision);
    QCoro::Task<TaCourseState> applyImportDiff(QString owner, TaCourseImportDiff diff);
    // Touches no storage.
    static TaCourseImportDiff previewImport(const TaCourseState &state, const QList<TaCourseEntry> &imported);

    // Store order: weekly first, then by week start, weekday, start minutes
    // and id.
    static QList<TaCourseEntry> sortedEntries(QList<TaCourseEntry> entries);

    struct Stored {
        qint64 revision = 0;
        QList<TaCourseEntry> entries;
    };
    // None when the text does not decode as a whole (not JSON, no entry
    // list, a revision that is no number, an entry with a wrongly typed
    // field); entries with format errors and repeated ids are skipped.
    static std::optional<Stored> decodePayload(const QString &text);
    static QString encodePayload(qint64 revision, const QList<TaCourseEntry> &entries);

private:
    template <typename Operation>
    QCoro::Task<TaCourseState> withMutation(Operation operation);

    Stored loadStored(const QString &owner);
    void quarantineUnscopedLegacyIfNeeded();
    void removeLegacyV2IfNeeded(const QString &owner);
    // Copies a non-empty text that does not decode before it is overwritten
    // or removed.
    void backUpIfUndecodable(const QString &owner, const std::optional<QString> &text);
    void saveStored(const QString &owner, qint64 revision, const QList<TaCourseEntry> &entries);
    static TaCourseState stateOf(const QString &owner, const Stored &stored);

    StoreSource m_source;
    // The storage of the operation running; set only inside the chain.
    TaCoursePreferencesStore *m_store = nullptr;
    SerialChain m_chain;
};

} // namespace velmira
