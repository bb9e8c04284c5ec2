// The academic calendar page: the official calendar and class schedule as PDFs.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "timetable/services/official_academic_calendar_repository.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

// The official academic calendar and class schedule as PDFs.
// AcademicCalendarPage.qml draws it. The load starts when the page is built;
// a reload does not cancel a running load, the newest one is shown.
class AcademicCalendarPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The registry's host; the build's when empty. Set before the page is complete.
    Q_PROPERTY(QString registryHost READ registryHost WRITE setRegistryHost NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // 0: the academic calendar, 1: the class schedule.
    Q_PROPERTY(int selectedKind READ selectedKind WRITE setSelectedKind NOTIFY changed)
    Q_PROPERTY(QString documentFileName READ documentFileName NOTIFY changed)
    Q_PROPERTY(QByteArray documentBytes READ documentBytes NOTIFY changed)

public:
    explicit AcademicCalendarPageState(QObject *parent = nullptr);
    ~AcademicCalendarPageState() override;

    QString registryHost() const { return m_host; }
    void setRegistryHost(const QString &host);
    bool loading() const { return m_loading; }
    bool failed() const { return !m_loading && !m_snapshot; }
    int selectedKind() const { return static_cast<int>(m_kind); }
    void setSelectedKind(int kind);
    QString documentFileName() const;
    QByteArray documentBytes() const;

    Q_INVOKABLE void reload();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> run(quint64 token);

    QString m_host;
    std::optional<OfficialAcademicCalendarRepository> m_repository;
    bool m_loading = true;
    std::optional<AcademicCalendarSnapshot> m_snapshot;
    AcademicCalendarDocumentKind m_kind = AcademicCalendarDocumentKind::academicCalendar;
    quint64 m_load = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
