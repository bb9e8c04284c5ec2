/*
 * Keeps the live-activity settings in memory and mirrors them to the preference store. Each setter
 * raises the revision, applies the new value at once and queues a write that runs after the
 * earlier ones. A restore compares revisions around its wait for the store and gives way if a
 * setter ran meanwhile. The request methods wrap the setters for QML, turning a failed write into
 * a message string.
 */
#include "state/live_activity_preference_controller.h"

#include "core/failure_log.h"
#include "core/platform_error.h"
#include "core/preference_store.h"

#include <QCoro/QCoroQml>

namespace velmira {

// These strings name values already saved on users' devices; changing one would make the saved
// setting unreadable and bring back its default.
const QString LiveActivityPreferenceController::kEnabledKey =
    QStringLiteral("app.notifications.ios_live_activity_enabled");
const QString LiveActivityPreferenceController::kClassLeadKey =
    QStringLiteral("app.notifications.ios_live_activity_class_lead_minutes");
const QString LiveActivityPreferenceController::kDeadlineLeadKey =
    QStringLiteral("app.notifications.ios_live_activity_deadline_lead_minutes");
const QString LiveActivityPreferenceController::kLegacyDeadlineLeadHoursKey =
    QStringLiteral("app.notifications.ios_live_activity_deadline_lead_hours");

namespace {

// "" once the write is stored, else the failure's message.
QCoro::Task<QVariant> messageOf(QCoro::Task<> write)
{
    // Awaiting inside the try turns a failed write into an ordinary result, so QML receives text
    // rather than an exception.
    try {
        co_await std::move(write);
    } catch (const PlatformError &error) {
        logCurrentFailure(lcStorage, QStringLiteral("saving the live activity setting"));
        co_return error.message();
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

} // namespace

LiveActivityPreferenceController::LiveActivityPreferenceController(PreferencesSource preferences, QObject *parent)
    : QObject(parent), m_source(std::move(preferences))
{
    // QML needs QCoro's task type registered before it can use the QmlTask values the request
    // methods return.
    QCoro::Qml::registerTypes();
}

// Wraps the open store in a source that yields it immediately, so both constructors share the same
// restore and write paths. Only a reference is kept.
LiveActivityPreferenceController::LiveActivityPreferenceController(PreferenceStore &store, QObject *parent)
    : LiveActivityPreferenceController([&store]() -> QCoro::Task<PreferenceStore *> { co_return &store; }, parent)
{
}

void LiveActivityPreferenceController::apply(LiveActivityPreferences next)
{
    // Setting an equal value emits nothing. After dispose() the value still changes, but silently.
    if (next == m_preferences)
        return;
    m_preferences = next;
    if (!m_disposed)
        Q_EMIT changed();
}

QCoro::Task<> LiveActivityPreferenceController::restore()
{
    // Taken before the wait: if it reads 4 here and a setter makes it 5 before the store arrives,
    // the stored values are dropped as a whole.
    const quint64 revision = m_revision;
    PreferenceStore *store = co_await m_source();
    // A setter ran meanwhile: its value wins.
    if (m_revision != revision)
        co_return;

    LiveActivityPreferences stored;
    stored.enabled = store->getBool(kEnabledKey).value_or(true);
    stored.classLeadMinutes = LiveActivityPreferences::normalizedClassLeadMinutes(
        store->getInt(kClassLeadKey).value_or(LiveActivityPreferences::kDefaultClassLeadMinutes));
    std::optional<qint64> deadlineMinutes = store->getInt(kDeadlineLeadKey);
    if (!deadlineMinutes) {
        if (const std::optional<qint64> hours = store->getInt(kLegacyDeadlineLeadHoursKey)) {
            // Hours beyond any sensible lead are refused by the range test
            // below, not wrapped by the multiplication.
            deadlineMinutes = qAbs(*hours) <= 48 * 60 ? *hours * 60 : -1;
        }
    }
    stored.deadlineLeadMinutes = LiveActivityPreferences::normalizedDeadlineLeadMinutes(
        deadlineMinutes.value_or(LiveActivityPreferences::kDefaultDeadlineLeadMinutes));
    // All three settings are applied together, so listeners hear at most one change and never see
    // a half-restored mix.
    apply(stored);
}

// Static and with its parameters by value, so the coroutine frame holds all it uses and a waiting
// write does not depend on the controller's members.
QCoro::Task<> LiveActivityPreferenceController::writeNow(PreferencesSource source, StoreWrite write)
{
    PreferenceStore *store = co_await source();
    // The store reports a refused write by returning false. Throwing makes the setter's task fail,
    // and messageOf passes this text on to QML.
    if (!write(*store))
        throw PlatformError(QStringLiteral("preferenceWriteFailed"), QStringLiteral("实时活动设置未能保存，请重试。"));
}

QCoro::Task<> LiveActivityPreferenceController::queueWrite(StoreWrite write)
{
    // A plain lambda handing out the coroutine: the write owns copies of
    // what it needs.
    auto operation = [source = m_source, write = std::move(write)] { return writeNow(source, write); };
    // The chain starts the operation when its turn comes, so quick successive changes reach the
    // store in call order and the last one stays.
    return m_writes.run(std::move(operation));
}

QCoro::Task<> LiveActivityPreferenceController::setEnabled(bool enabled)
{
    // Raised even when the value is unchanged, because the call still expresses a choice that a
    // pending restore must not override.
    ++m_revision;
    LiveActivityPreferences next = m_preferences;
    next.enabled = enabled;
    apply(next);
    // Not a coroutine itself: the value is already in effect when the task is returned. A failed
    // write does not roll it back.
    return queueWrite([enabled](PreferenceStore &store) { return store.setBool(kEnabledKey, enabled); });
}

QCoro::Task<> LiveActivityPreferenceController::setClassLeadMinutes(int minutes)
{
    ++m_revision;
    const int normalized = LiveActivityPreferences::normalizedClassLeadMinutes(minutes);
    LiveActivityPreferences next = m_preferences;
    next.classLeadMinutes = normalized;
    apply(next);
    // Stores the normalised number rather than the argument, so memory and store agree.
    return queueWrite([normalized](PreferenceStore &store) { return store.setInt(kClassLeadKey, normalized); });
}

QCoro::Task<> LiveActivityPreferenceController::setDeadlineLeadMinutes(int minutes)
{
    ++m_revision;
    const int normalized = LiveActivityPreferences::normalizedDeadlineLeadMinutes(minutes);
    LiveActivityPreferences next = m_preferences;
    next.deadlineLeadMinutes = normalized;
    apply(next);
    // Writes minutes under the newer key, which from then on takes precedence over the legacy
    // hours in restore().
    return queueWrite([normalized](PreferenceStore &store) { return store.setInt(kDeadlineLeadKey, normalized); });
}

QCoro::QmlTask LiveActivityPreferenceController::requestEnabled(bool enabled)
{
    // The setter runs immediately, so QML bindings update before the returned task resolves.
    return messageOf(setEnabled(enabled));
}

QCoro::QmlTask LiveActivityPreferenceController::requestClassLeadMinutes(int minutes)
{
    return messageOf(setClassLeadMinutes(minutes));
}

QCoro::QmlTask LiveActivityPreferenceController::requestDeadlineLeadMinutes(int minutes)
{
    return messageOf(setDeadlineLeadMinutes(minutes));
}

} // namespace velmira
