/*
 * Loads the official academic calendar and class schedule once QML has completed the object, and
 * serves the name and bytes of the chosen document. reload() clears the snapshot, takes a new
 * number from m_load and starts run(), which awaits the repository and stores the result if that
 * number is still the newest. The properties share the one signal changed().
 */
#include "core/failure_log.h"
#include "timetable/pages/academic_calendar_page.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>

namespace velmira {

AcademicCalendarPageState::AcademicCalendarPageState(QObject *parent) : QObject(parent) {}

AcademicCalendarPageState::~AcademicCalendarPageState()
{
    m_lifetime.end();
}

void AcademicCalendarPageState::setRegistryHost(const QString &host)
{
    // The host is fixed once reload() has built the repository; a later value is ignored.
    if (m_host == host || m_repository)
        return;
    m_host = host;
    Q_EMIT changed();
}

void AcademicCalendarPageState::setSelectedKind(int kind)
{
    const auto chosen = kind == 1 ? AcademicCalendarDocumentKind::classSchedule
                                  : AcademicCalendarDocumentKind::academicCalendar;
    if (chosen == m_kind)
        return;
    m_kind = chosen;
    Q_EMIT changed();
}

QString AcademicCalendarPageState::documentFileName() const
{
    return m_snapshot ? m_snapshot->document(m_kind).fileName : QString();
}

QByteArray AcademicCalendarPageState::documentBytes() const
{
    return m_snapshot ? m_snapshot->bytes(m_kind) : QByteArray();
}

void AcademicCalendarPageState::componentComplete()
{
    reload();
}

void AcademicCalendarPageState::reload()
{
    if (!m_repository) {
        if (m_host.isEmpty())
            m_repository.emplace();
        else
            m_repository.emplace(m_host);
    }
    const quint64 token = ++m_load;
    m_loading = true;
    m_snapshot.reset();
    Q_EMIT changed();
    run(token);
}

QCoro::Task<> AcademicCalendarPageState::run(quint64 token)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const OfficialAcademicCalendarRepository repository = *m_repository;
    std::optional<AcademicCalendarSnapshot> snapshot;
    try {
        snapshot = co_await repository.load();
    } catch (...) {
        // The page shows one generic failure whatever the cause.
        logCurrentFailure(lcTimetable, QStringLiteral("loading the academic calendar"));
    }
    // The guard is tested first, since m_load is gone with the page. If load 1 returns while load
    // 2 runs, 1 != 2 and its result is dropped.
    if (!alive || token != m_load)
        co_return;
    m_loading = false;
    m_snapshot = std::move(snapshot);
    Q_EMIT changed();
}

} // namespace velmira
