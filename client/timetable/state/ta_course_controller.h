#pragma once

#include "core/lifetime.h"
#include "timetable/models/ta_course_entry.h"
#include "timetable/services/ta_course_repository.h"

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"

#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class PreferenceStore;

// A change the controller itself refused, with the reason for the user.
class TaCourseRefusal : public std::exception {
public:
    static const QString kSignedOut;     // "请先登录后管理 TA 课。"
    static const QString kSessionChanged; // "登录状态已变化，请重新操作。"

    explicit TaCourseRefusal(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// The outcome of every controller operation; failures never escape as
// exceptions. A conflict is also the error.
struct TaCourseMutationResult {
    std::optional<TaCourseConflictException> conflict;
    std::exception_ptr error;

    static TaCourseMutationResult success() { return {}; }
    static TaCourseMutationResult failure(std::exception_ptr error) { return {std::nullopt, std::move(error)}; }
    static TaCourseMutationResult conflicted(const TaCourseConflictException &conflict)
    {
        return {conflict, std::make_exception_ptr(conflict)};
    }
    bool isSuccess() const { return !conflict && !error; }
    // The refusal's text when the error is one, else "".
    QString refusalMessage() const;
};

// The signed-in user's TA course entries. Follows the session: when the
// account changes it drops the old entries and loads the new owner's; runs
// every change through the store and turns refusals and failures into one
// message for the user. Results that arrive after the owner changed or after
// dispose are dropped without a message.
class TaCourseController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(QVariantList entries READ entriesVariant NOTIFY changed)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY changed)
    Q_PROPERTY(qint64 revision READ revision NOTIFY changed)
    Q_PROPERTY(QString ownerHash READ ownerHashText NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool isMutating READ isMutating NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)

public:
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    // Over the application's preferences, handed out by `preferences`.
    TaCourseController(AppSessionController &session, PreferencesSource preferences, QObject *parent = nullptr);
    // Over a store of the caller's (tests).
    TaCourseController(AppSessionController &session, TaCourseRepository::StoreSource store,
                       QObject *parent = nullptr);
    ~TaCourseController() override;

    const QList<TaCourseEntry> &entries() const { return m_entries; }
    int entryCount() const { return int(m_entries.size()); }
    qint64 revision() const { return m_revision; }
    const std::optional<QString> &ownerHash() const { return m_ownerHash; }
    bool isLoading() const { return m_isLoading; }
    bool isMutating() const { return m_isMutating; }
    std::optional<QString> errorMessage() const;
    QString errorMessageText() const { return errorMessage().value_or(QString()); }
    // The normalised account name, none while signed out.
    const std::optional<QString> &owner() const { return m_owner; }

    QCoro::Task<TaCourseMutationResult> ensureLoaded();
    QCoro::Task<TaCourseMutationResult> addEntry(TaCourseEntry entry, qint64 expectedCollectionRevision);
    QCoro::Task<TaCourseMutationResult> updateEntry(TaCourseEntry entry, qint64 expectedEntryRevision);
    QCoro::Task<TaCourseMutationResult> deleteEntry(QString entryId, qint64 expectedEntryRevision);
    QCoro::Task<TaCourseMutationResult> applyImportDiff(TaCourseImportDiff diff);
    // Against the entries shown now; touches no storage.
    TaCourseImportDiff previewImport(const QList<TaCourseEntry> &imported) const;

    Q_INVOKABLE void clearErrors();
    // Stops following the session; never notifies again. Idempotent.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // The entry as QML reads it.
    static QVariantMap entryToVariant(const TaCourseEntry &entry);

Q_SIGNALS:
    void changed();

private:
    using Operation = std::function<QCoro::Task<TaCourseState>(std::shared_ptr<TaCourseRepository>, QString)>;
    struct PendingLoad {
        QString owner;
        qint64 generation = 0;
        AsyncOutcome<TaCourseMutationResult> outcome;
    };

    QVariantList entriesVariant() const;
    QString ownerHashText() const { return m_ownerHash.value_or(QString()); }
    void notify();
    void syncOwnerWithSession();
    void clearForSignedOut();
    bool isCurrent(const QString &owner, qint64 generation) const;
    void adopt(const TaCourseState &state, const QString &owner, qint64 generation);
    QCoro::Task<TaCourseMutationResult> requestLoad(QString owner, qint64 generation);
    QCoro::Task<> runLoad(std::shared_ptr<PendingLoad> pending);
    QCoro::Task<TaCourseMutationResult> mutate(Operation operation);

    QPointer<AppSessionController> m_session;
    std::shared_ptr<TaCourseRepository> m_repository;
    // Cleared on destruction; coroutines look at it before touching `this`.
    Lifetime m_lifetime;

    QList<TaCourseEntry> m_entries;
    qint64 m_revision = 0;
    std::optional<QString> m_ownerHash;
    bool m_isLoading = false;
    bool m_isMutating = false;
    std::optional<TaCourseConflictException> m_conflict;
    std::exception_ptr m_error;
    bool m_disposed = false;

    std::optional<QString> m_owner;
    qint64 m_ownerGeneration = 0;
    std::optional<QString> m_loadedOwner;
    qint64 m_loadedGeneration = -1;
    std::shared_ptr<PendingLoad> m_pendingLoad;
};

} // namespace velmira
