#pragma once

#include "core/lifetime.h"
#include "user/models/student_avatar.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class PreferenceStore;
class StudentAvatarStore;

// The avatar shown on the user page: whose it is, the profile on screen and
// whether a save runs. The last owner switch wins; edits without an owner
// stay in memory.
class StudentAvatarController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the user page.")
    // The nine option indexes in catalogue order.
    Q_PROPERTY(QVariantList options READ optionsVariant NOTIFY changed)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY changed)
    Q_PROPERTY(bool isRevealed READ isRevealed NOTIFY changed)
    // The editor's sections: [{field, title, swatches, options: [{name, label, color}]}].
    Q_PROPERTY(QVariantList sections READ sections CONSTANT)

public:
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    // Keeps its profiles in the given preferences.
    explicit StudentAvatarController(PreferencesSource preferences, QObject *parent = nullptr);
    explicit StudentAvatarController(std::shared_ptr<StudentAvatarStore> store, QObject *parent = nullptr);
    ~StudentAvatarController() override;

    const std::optional<QString> &owner() const { return m_owner; }
    const StudentAvatarProfile &profile() const { return m_profile; }
    bool isSaving() const { return m_isSaving; }
    bool isRevealed() const { return m_isRevealed; }
    QVariantList optionsVariant() const;
    static QVariantList sections();

    QCoro::Task<> switchOwner(std::optional<QString> userName);
    QCoro::Task<> update(StudentAvatarProfile profile);
    QCoro::Task<> reset() { return update(StudentAvatarProfile::defaults()); }
    Q_INVOKABLE void toggleReveal();

    // From QML: one field set to one option (the editor's chips and swatches).
    Q_INVOKABLE void choose(int field, int option);
    Q_INVOKABLE void resetProfile();

Q_SIGNALS:
    void changed();

private:
    void notify();

    std::shared_ptr<StudentAvatarStore> m_store;
    std::optional<QString> m_owner;
    StudentAvatarProfile m_profile;
    bool m_isSaving = false;
    bool m_isRevealed = true;
    quint64 m_switchGeneration = 0;
    quint64 m_saveGeneration = 0;
    // Lets coroutines that outlive the controller find it gone.
    Lifetime m_lifetime;
};

} // namespace velmira
