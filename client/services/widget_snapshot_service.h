// The snapshot that home-screen widgets and live activities show.
#pragma once

#include "core/lifetime.h"
#include "models/widget_snapshot.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class Clock;
struct TaCourseEntry;
struct TimelineItem;
struct TimetableData;

// The native side that shows the snapshot in home-screen widgets and live
// activities. Desktop platforms have neither: this base answers at once and
// does nothing. Platforms with a real sink (and tests) override both.
class NativeWidgetSnapshotGateway {
public:
    virtual ~NativeWidgetSnapshotGateway() = default;

    virtual QCoro::Task<> update(QString json);
    virtual QCoro::Task<> clear();

    // The sink of this platform.
    static NativeWidgetSnapshotGateway &platformInstance();
};

// What the coordinator reads and watches. Each notifier must have a
// changed() signal; every change it reports schedules a sync. The readers
// are called only while a sync runs.
struct WidgetSnapshotSources {
    // The window's session controller.
    QObject *session = nullptr;
    std::function<bool()> isLoggedIn;
    // True while the saved login is being restored.
    std::function<bool()> isRestoringSession;
    // Null when there is no timetable; the pointer is used at once only.
    std::function<const TimetableData *()> timetable;
    std::function<QList<TimelineItem>()> timeline;

    // The signed-in user's TA courses, in their own order.
    QObject *taCourses = nullptr;
    std::function<QList<TaCourseEntry>()> taEntries;

    // The live-activity settings the snapshot carries.
    QObject *liveActivity = nullptr;
    std::function<LiveActivityPreferences()> liveActivityPreferences;
};

// Keeps the widget snapshot up to date: every change of the session, the TA
// courses or the live-activity settings leads, 300 ms after the last of a
// burst, to one sync that builds the snapshot and hands its JSON text to the
// sink when it differs from the text handed over last.
class WidgetSnapshotCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDebounce{300};

    // Throws std::invalid_argument for missing session readers or a notifier
    // without a changed() signal. `sink` and `clock` must outlive the
    // coordinator.
    WidgetSnapshotCoordinator(WidgetSnapshotSources sources, NativeWidgetSnapshotGateway &sink, Clock &clock,
                              QObject *parent = nullptr);
    ~WidgetSnapshotCoordinator() override;

    // Once: starts watching the sources and schedules a first sync.
    void start();
    // Cancels a pending sync and stops watching. Idempotent.
    void dispose();

    bool isStarted() const { return m_started; }
    bool isDisposed() const { return m_disposed; }
    // The text the sink holds from this coordinator, if any.
    const std::optional<QString> &lastSentText() const { return m_lastSentText; }

public Q_SLOTS:
    // Also called by the application object whenever the window returns to
    // the foreground. Ignored while disposed or while the session restores
    // (the end of the restore notifies, which schedules it then).
    void scheduleSync();

private:
    QCoro::Task<> syncAfterDebounce(quint64 generation);
    QCoro::Task<> sync();
    bool restoring() const;
    void watch(QObject *source);

    WidgetSnapshotSources m_sources;
    NativeWidgetSnapshotGateway &m_sink;
    Clock &m_clock;
    bool m_started = false;
    bool m_disposed = false;
    quint64 m_generation = 0;
    std::optional<QString> m_lastSentText;
    Lifetime m_lifetime;
};

} // namespace velmira
