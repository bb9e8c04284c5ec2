#pragma once

#include "core/lifetime.h"
#include "campus/models/campus_directory.h"
#include "state/app_session_controller.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QUrl;

namespace velmira {


class Clock;
class ExternalOpener;
class RemoteCampusDirectoryService;

// ---- Hand-offs of the directory, shared by its screens and its neighbours ----

// Opens the official profile of the teacher called `name` over `context`:
// one gateway search (limit 20), then exactly one profile marked exact or
// named exactly. True when a profile page was opened and closed again. A
// blank name answers false at once; several or no matches and failures show
// their toasts while `context` is on screen. `beforePush` runs just before
// the profile page is pushed (a caller showing a sheet closes it there, so
// the page does not open beneath it); nothing runs it when no page opens.
QCoro::Task<bool> openOfficialTeacherByName(QQuickItem *context, AppSessionController &session, QString name,
                                            std::function<void()> beforePush = {});
// Pushes the compose screen addressed to `address` with the session's mail
// credentials; without them the toast "请先登录后再写邮件". Completes when the
// compose screen has closed (or nothing was opened).
QCoro::Task<> openDirectoryComposeEmail(QQuickItem *context, AppSessionController *session, QString address);
// A teacher or organisation link: the university's https pages open inside
// the client, other https pages in the system browser, anything else nowhere.
void openTeacherLink(QQuickItem *context, AppSessionController *session, const QString &title, const QString &url);
enum class TeacherLinkTarget { none, officialPage, externalBrowser };
TeacherLinkTarget teacherLinkTarget(const QString &url);
// Dials the digits (and "+") of `number`.
void launchPhone(const QString &number);
// Pushes an official page of the university.
void openOfficialPage(QQuickItem *context, AppSessionController *session, const QString &title, const QString &url);
// The "tel:" link `launchPhone` opens.
QUrl phoneUrl(const QString &number);

// The system's URL handler for tests; nullptr restores the desktop's.
void setCampusExternalOpenerForTesting(ExternalOpener *opener);
// The clock the directory's debounce waits on; nullptr restores the system's.
void setCampusClockForTesting(Clock *clock);
// Makes every directory service of the campus screens (another gateway
// address in tests); an empty function restores the default.
using CampusDirectoryServiceFactory = std::function<std::unique_ptr<RemoteCampusDirectoryService>()>;
void setCampusDirectoryServiceFactoryForTesting(CampusDirectoryServiceFactory factory);
std::unique_ptr<RemoteCampusDirectoryService> makeCampusDirectoryService();

// A profile as the screens show it (texts, and a portrait URL only when it
// is http(s): other schemes show the placeholder).
QVariantMap teacherCardData(const OfficialTeacherProfile &profile);
// Which portrait URLs are loaded at all.
bool isLoadablePortraitUrl(const QString &url);

// ---- What the directory page shows, derived from its state ------------------

struct CampusDirectorySearchGroup {
    // An organisation group names its organisation; a unit group its title.
    std::optional<qsizetype> organization;
    QString title;
    QList<OfficialTeacherProfile> teachers;
};

struct CampusDirectoryView {
    bool wide = false;
    bool searchActive = false;
    // Indices into the loaded organisations, in display order.
    QList<qsizetype> organizations;
    QList<OfficialTeacherProfile> teachers;
    std::optional<qsizetype> selected;
    QList<CampusDirectorySearchGroup> groups;
};

// Everything the page shows for one build: filtering, ranking, exact
// narrowing, the wide selection and the grouped search results.
CampusDirectoryView deriveCampusDirectoryView(const QList<CampusDirectoryOrganization> &organizations,
                                              CampusDirectoryCategory category, const QString &query,
                                              const QList<OfficialTeacherProfile> &teacherResults,
                                              const QString &selectedId, double width);

// Teacher grids: columns for the search results and for an organisation.
int searchTeacherColumns(double width);
int organizationTeacherColumns(double width);

// What the directory's QML asks of its rules.
class CampusDirectory : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit CampusDirectory(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE int searchColumns(double width) const { return searchTeacherColumns(width); }
    Q_INVOKABLE int organizationColumns(double width) const { return organizationTeacherColumns(width); }
};

// ---- The directory page --------------------------------------------------

class CampusDirectoryPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ sessionObject WRITE setSessionObject NOTIFY inputsChanged)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY inputsChanged)
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(int category READ category WRITE setCategory NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(bool teacherSearchRunning READ teacherSearchRunning NOTIFY changed)
    Q_PROPERTY(bool wide READ wide NOTIFY changed)
    Q_PROPERTY(bool searchActive READ searchActive NOTIFY changed)
    Q_PROPERTY(QVariantList organizations READ organizations NOTIFY changed)
    Q_PROPERTY(QVariantList teachers READ teachers NOTIFY changed)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)

public:
    explicit CampusDirectoryPageState(QObject *parent = nullptr);
    ~CampusDirectoryPageState() override;

    QObject *sessionObject() const;
    void setSessionObject(QObject *session);
    double width() const { return m_width; }
    void setWidth(double width);
    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    int category() const { return int(m_category); }
    void setCategory(int category);
    QString query() const { return m_query; }
    bool teacherSearchRunning() const { return m_searching; }
    bool wide() const { return m_view.wide; }
    bool searchActive() const { return m_view.searchActive; }
    QVariantList organizations() const;
    QVariantList teachers() const;
    QVariantList groups() const;
    QString selectedId() const;
    const CampusDirectoryView &view() const { return m_view; }
    const QList<CampusDirectoryOrganization> &loadedOrganizations() const { return m_organizations; }
    RemoteCampusDirectoryService *service() const { return m_service.get(); }

    // Starts the organisation load (once).
    Q_INVOKABLE void start();
    // Every change of the search text.
    Q_INVOKABLE void searchChanged(const QString &text);
    Q_INVOKABLE void selectOrganization(const QString &id);
    // The organisation of `id` as the organisation view reads it.
    Q_INVOKABLE QVariantMap organization(const QString &id) const;
    Q_INVOKABLE void openOrganization(const QString &id);
    // `index` into `teachers`.
    Q_INVOKABLE void openTeacher(int index);
    Q_INVOKABLE void openTeacherOf(const QVariantMap &card);
    Q_INVOKABLE void composeEmail(const QString &address);
    Q_INVOKABLE void dial(const QString &number);
    Q_INVOKABLE void openOfficial(const QString &title, const QString &url);

Q_SIGNALS:
    void inputsChanged();
    void changed();

private:
    QCoro::Task<> loadOrganizations();
    QCoro::Task<> searchTeachers(QString query, quint64 generation);
    void rederive();
    void openProfile(const OfficialTeacherProfile &profile);

    QPointer<AppSessionController> m_session;
    QPointer<QQuickItem> m_pageItem;
    std::unique_ptr<RemoteCampusDirectoryService> m_service;
    QList<CampusDirectoryOrganization> m_organizations;
    bool m_started = false;
    bool m_loading = true;
    QString m_error;
    CampusDirectoryCategory m_category = CampusDirectoryCategory::college;
    QString m_selectedId;
    QString m_query;
    QList<OfficialTeacherProfile> m_teacherResults;
    quint64 m_generation = 0;
    bool m_searching = false;
    double m_width = 0;
    CampusDirectoryView m_view;
    Lifetime m_lifetime;
};

// The teachers of one organisation: its staff from the document, or pages of
// 60 from the gateway under its teacher unit.
class TeacherDirectorySectionState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *pageState MEMBER m_page NOTIFY inputsChanged)
    Q_PROPERTY(QString organizationId READ organizationId WRITE setOrganizationId NOTIFY inputsChanged)
    Q_PROPERTY(QVariantList teachers READ teachers NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(qint64 total READ total NOTIFY changed)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY changed)

public:
    explicit TeacherDirectorySectionState(QObject *parent = nullptr);
    ~TeacherDirectorySectionState() override;

    QString organizationId() const { return m_organizationId; }
    void setOrganizationId(const QString &id);
    QVariantList teachers() const;
    bool loading() const { return m_loading; }
    bool loadingMore() const { return m_loadingMore; }
    QString errorText() const { return m_error; }
    qint64 total() const { return m_total; }
    bool canLoadMore() const { return !m_loading && m_error.isEmpty() && m_teachers.size() < m_total; }
    const QList<OfficialTeacherProfile> &teacherProfiles() const { return m_teachers; }

    Q_INVOKABLE void reload();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void openTeacher(int index);

Q_SIGNALS:
    void inputsChanged();
    void changed();

private:
    QCoro::Task<> load(bool more);
    CampusDirectoryPageState *page() const;

    QPointer<QObject> m_page;
    QString m_organizationId;
    QList<OfficialTeacherProfile> m_teachers;
    bool m_loading = true;
    bool m_loadingMore = false;
    QString m_error;
    qint64 m_total = 0;
    quint64 m_loadId = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
