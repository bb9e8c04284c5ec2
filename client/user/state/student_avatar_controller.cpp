/*
 * Holds the avatar state for the page and keeps it in step with a store. Switching the owner shows
 * the default profile at once and replaces it when the load returns; an update shows the edit
 * first and saves it afterwards. Both suspend in the middle, so each notes a generation number
 * beforehand and compares it on return, which keeps a late result from changing newer state. One
 * changed() signal covers the properties that can change.
 */
#include "user/state/student_avatar_controller.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "user/services/student_avatar_store.h"

#include <QColor>
#include <QVariantMap>

namespace velmira {

StudentAvatarController::StudentAvatarController(PreferencesSource preferences, QObject *parent)
    : StudentAvatarController(std::make_shared<SharedPreferencesStudentAvatarStore>(std::move(preferences)), parent)
{
}

StudentAvatarController::StudentAvatarController(std::shared_ptr<StudentAvatarStore> store, QObject *parent)
    : QObject(parent), m_store(std::move(store))
{
}

StudentAvatarController::~StudentAvatarController()
{
    // Ended before the members are destroyed, so a coroutine that resumes later sees its guard as
    // false and leaves them alone.
    m_lifetime.end();
}

QVariantList StudentAvatarController::optionsVariant() const
{
    QVariantList options;
    for (int field = 0; field < kStudentAvatarFieldCount; ++field)
        options.append(m_profile.option(StudentAvatarField(field)));
    return options;
}

QVariantList StudentAvatarController::sections()
{
    QVariantList sections;
    for (int field = 0; field < kStudentAvatarFieldCount; ++field) {
        const auto which = StudentAvatarField(field);
        QVariantList options;
        bool swatches = false;
        for (const StudentAvatarOption &option : studentAvatarOptions(which)) {
            options.append(QVariantMap{{QStringLiteral("name"), option.name},
                                       {QStringLiteral("label"), option.label},
                                       {QStringLiteral("color"), QColor::fromRgba(option.color)}});
            // Overwritten on each pass, so the last option of the field decides; a colour of 0
            // means the option has none.
            swatches = option.color != 0;
        }
        // Skin tone and hair colour are chosen by colour; the other coloured
        // options (garments) by name.
        swatches = swatches && (which == StudentAvatarField::SkinTone || which == StudentAvatarField::HairColor);
        sections.append(QVariantMap{{QStringLiteral("field"), field},
                                    {QStringLiteral("title"), studentAvatarFieldTitle(which)},
                                    {QStringLiteral("swatches"), swatches},
                                    {QStringLiteral("options"), options}});
    }
    return sections;
}

void StudentAvatarController::notify()
{
    Q_EMIT changed();
}

QCoro::Task<> StudentAvatarController::switchOwner(std::optional<QString> userName)
{
    std::optional<QString> next;
    if (userName) {
        // The same normalising as in the store, so "Ann " after "ann" is no switch. A blank name
        // counts as no owner.
        const QString normalized = userName->trimmed().toLower();
        if (!normalized.isEmpty())
            next = normalized;
    }
    if (next == m_owner)
        co_return;
    const quint64 generation = ++m_switchGeneration;
    m_owner = next;
    m_profile = StudentAvatarProfile::defaults();
    m_isSaving = false;
    m_isRevealed = true;
    // Sent before the load, so the previous owner's avatar is not on screen while the new one is
    // read.
    notify();
    if (!next)
        co_return;

    const Lifetime::Guard alive = m_lifetime.guard();
    // A local share keeps the store alive across the wait even if the controller is destroyed
    // meanwhile.
    const std::shared_ptr<StudentAvatarStore> store = m_store;
    std::optional<StudentAvatarProfile> loaded;
    try {
        loaded = co_await store->load(*next);
    } catch (...) {
        // An unreadable store or an owner it refuses: the default stays.
        loaded.reset();
    }
    // The guard is tested first because the generation is a member. With switches to A (1) and
    // then B (2), A's load returns to find 2 and is dropped.
    if (!alive || m_switchGeneration != generation)
        co_return;
    m_profile = loaded.value_or(StudentAvatarProfile::defaults());
    notify();
}

QCoro::Task<> StudentAvatarController::update(StudentAvatarProfile profile)
{
    m_profile = profile;
    notify();
    if (!m_owner)
        co_return;
    const quint64 switchGeneration = m_switchGeneration;
    // With saves 5 and 6 overlapping, the end of 5 leaves isSaving on and only 6 clears it.
    const quint64 saveGeneration = ++m_saveGeneration;
    m_isSaving = true;
    notify();

    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<StudentAvatarStore> store = m_store;
    try {
        co_await store->save(*m_owner, profile);
    } catch (...) {
        // Never shown: the edit stays on screen, the stored one unchanged.
        logCurrentFailure(lcStorage, QStringLiteral("saving the student avatar"));
    }
    if (!alive || m_switchGeneration != switchGeneration || m_saveGeneration != saveGeneration)
        co_return;
    m_isSaving = false;
    notify();
}

void StudentAvatarController::toggleReveal()
{
    m_isRevealed = !m_isRevealed;
    notify();
}

void StudentAvatarController::choose(int field, int option)
{
    // The order matters: the field is checked before it is used to look up the option list.
    if (field < 0 || field >= kStudentAvatarFieldCount
        || option < 0 || option >= studentAvatarOptions(StudentAvatarField(field)).size())
        return;
    startDetached(update(m_profile.withOption(StudentAvatarField(field), option)), lcApp, "update");
}

void StudentAvatarController::resetProfile()
{
    startDetached(reset(), lcApp, "reset");
}

} // namespace velmira
