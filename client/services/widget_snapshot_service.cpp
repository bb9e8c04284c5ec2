/*
 * Turns changes in the session, the TA courses and the live-activity settings into JSON text for
 * the platform's widget sink. A changed() signal or a direct call reaches scheduleSync(), which
 * starts a debounced coroutine; the one whose generation is still current after the wait runs
 * sync(), which reads the sources and builds the text. m_lastSentText holds back a text the sink
 * already has. start() connects the signals, and dispose() ends the work for good: a later start()
 * does nothing.
 */
#include "services/widget_snapshot_service.h"

#include "core/clock.h"
#include "core/logging.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"

#include <stdexcept>

namespace velmira {

QCoro::Task<> NativeWidgetSnapshotGateway::update(QString json)
{
    Q_UNUSED(json);
    co_return;
}

QCoro::Task<> NativeWidgetSnapshotGateway::clear()
{
    co_return;
}

NativeWidgetSnapshotGateway &NativeWidgetSnapshotGateway::platformInstance()
{
    // Built on the first call and kept until the program exits, so the reference can serve
    // coordinators that need their sink to outlive them.
    static NativeWidgetSnapshotGateway gateway;
    return gateway;
}

namespace {

void requireChangedSignal(const QObject *source, const char *what)
{
    // A string-based connect to a missing signal would merely log a warning at run time, so the
    // name is looked up here. A null source passes, as watch() skips it too.
    if (source && source->metaObject()->indexOfSignal("changed()") < 0)
        throw std::invalid_argument(std::string("the widget snapshot's ") + what + " has no changed() signal");
}

} // namespace

WidgetSnapshotCoordinator::WidgetSnapshotCoordinator(WidgetSnapshotSources sources,
                                                     NativeWidgetSnapshotGateway &sink, Clock &clock,
                                                     QObject *parent)
    : QObject(parent), m_sources(std::move(sources)), m_sink(sink), m_clock(clock)
{
    // These four readers are called without a check later on. taEntries and
    // liveActivityPreferences may stay empty, because sync() has defaults for them.
    if (!m_sources.isLoggedIn || !m_sources.isRestoringSession || !m_sources.timetable || !m_sources.timeline)
        throw std::invalid_argument("the widget snapshot needs the session's readers");
    requireChangedSignal(m_sources.session, "session");
    requireChangedSignal(m_sources.taCourses, "TA courses");
    requireChangedSignal(m_sources.liveActivity, "live-activity settings");
}

WidgetSnapshotCoordinator::~WidgetSnapshotCoordinator()
{
    dispose();
    // Coroutines still suspended hold a guard of this lifetime; once it has ended they return
    // without touching the destroyed members.
    m_lifetime.end();
}

void WidgetSnapshotCoordinator::watch(QObject *source)
{
    if (source)
        connect(source, SIGNAL(changed()), this, SLOT(scheduleSync()));
}

void WidgetSnapshotCoordinator::start()
{
    if (m_started || m_disposed)
        return;
    m_started = true;
    watch(m_sources.session);
    watch(m_sources.taCourses);
    watch(m_sources.liveActivity);
    scheduleSync();
}

void WidgetSnapshotCoordinator::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    ++m_generation; // a pending sync finds itself outdated
    if (m_started) {
        for (QObject *source : {m_sources.session, m_sources.taCourses, m_sources.liveActivity}) {
            if (source)
                disconnect(source, nullptr, this, nullptr);
        }
    }
}

bool WidgetSnapshotCoordinator::restoring() const
{
    return m_sources.isRestoringSession();
}

void WidgetSnapshotCoordinator::scheduleSync()
{
    if (m_disposed || restoring())
        return;
    // Earlier waits are not stopped but outdated. With calls at 0 ms and 200 ms, the first wakes
    // at 300 ms holding generation 1 while m_generation is 2, and returns; the second syncs at 500
    // ms.
    syncAfterDebounce(++m_generation);
}

QCoro::Task<> WidgetSnapshotCoordinator::syncAfterDebounce(quint64 generation)
{
    // The guard lives in the coroutine's own frame, so it can be tested after the wait even when
    // this object no longer exists.
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_clock.delay(kDebounce);
    // A later request restarted the wait, or the coordinator is gone.
    if (!alive || generation != m_generation)
        co_return;
    try {
        co_await sync();
    } catch (const std::exception &error) {
        // The text is not remembered, so the next sync tries again.
        qCWarning(lcPlatform, "velmira: the widget snapshot could not be handed over: %s", error.what());
    }
}

QCoro::Task<> WidgetSnapshotCoordinator::sync()
{
    if (m_disposed || restoring())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_sources.isLoggedIn()) {
        // Forgetting the text lets the next login send its snapshot even if it equals the one sent
        // before the logout.
        m_lastSentText.reset();
        co_await m_sink.clear();
        co_return;
    }
    // No co_await falls between this read and the build below, so the borrowed pointer is not held
    // across a suspension.
    const TimetableData *timetable = m_sources.timetable();
    const QList<TimelineItem> timeline = m_sources.timeline();
    // Nothing loaded yet: whatever the sink shows stays.
    if (!timetable && timeline.isEmpty())
        co_return;
    const QList<TaCourseEntry> taEntries = m_sources.taEntries ? m_sources.taEntries() : QList<TaCourseEntry>();
    const LiveActivityPreferences preferences =
        m_sources.liveActivityPreferences ? m_sources.liveActivityPreferences() : LiveActivityPreferences();
    const QString text =
        buildZuviWidgetSnapshot(m_clock.now(), taEntries, timeline, timetable).toJsonText(&preferences);
    if (m_lastSentText == text)
        co_return;
    // The coordinator may be destroyed while the sink works, so the member is written only if the
    // guard still holds.
    co_await m_sink.update(text);
    if (alive)
        m_lastSentText = text;
}

} // namespace velmira
