#pragma once

#include "user/models/student_avatar.h"

#ifndef Q_MOC_RUN
#include "core/serial_chain.h"

#include <QCoro/QCoroTask>
#endif
#include <QString>

#include <functional>
#include <optional>

namespace velmira {

class PreferenceStore;

// Where each owner's avatar is kept on this device.
class StudentAvatarStore {
public:
    virtual ~StudentAvatarStore() = default;
    // The stored profile, or none (also for a stored value that does not
    // read as a profile). Waits for every save queued before it.
    virtual QCoro::Task<std::optional<StudentAvatarProfile>> load(QString owner) = 0;
    // Completes once written; fails when the write fails.
    virtual QCoro::Task<> save(QString owner, StudentAvatarProfile profile) = 0;
};

// The avatar as JSON text in the preference store, one key per owner
// ("zuvi.student_avatar.v1." and the owner's hash). Writes run one after
// another in call order; a failed write never blocks the next.
class SharedPreferencesStudentAvatarStore final : public StudentAvatarStore {
public:
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    static const QString kKeyPrefix;

    explicit SharedPreferencesStudentAvatarStore(PreferencesSource preferences);

    // Trimmed and lower-cased, 1 to 320 UTF-16 units; else
    // std::invalid_argument "Invalid avatar owner".
    static QString normalizedOwner(const QString &owner);
    static QString keyFor(const QString &owner);

    // Both raise std::invalid_argument at once for an invalid owner.
    QCoro::Task<std::optional<StudentAvatarProfile>> load(QString owner) override;
    QCoro::Task<> save(QString owner, StudentAvatarProfile profile) override;

private:
    static QCoro::Task<std::optional<StudentAvatarProfile>> loadAfterWrites(
        SharedPreferencesStudentAvatarStore *self, QString key);

    PreferencesSource m_preferences;
    SerialChain m_pendingWrites;
};

} // namespace velmira
