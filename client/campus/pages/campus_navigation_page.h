#pragma once

#include "core/lifetime.h"
#include "campus/models/campus_place.h"
#include "models/web_session_snapshot.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "widgets/native_mirror_webview.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class CampusUserPlaceStore;
class Clock;

class PreferenceStore;

// What the place editor gives back: the trimmed name and note.
struct CampusUserPlaceDraft {
    QString name;
    QString note;
};

// A link the map page navigated to, when it is one of its three events.
struct CampusMapEvent {
    enum class Kind { ready, tap, select } kind = Kind::ready;
    // Only for a tap with both coordinates valid.
    std::optional<double> longitude;
    std::optional<double> latitude;
    QString id;

    // "velmira://campus-map/<event>[?…]" with exactly one path segment;
    // anything else is none.
    static std::optional<CampusMapEvent> parse(const QUrl &url);
};

// The places matching a query: built-in ones in table order (12 at most
// with a query, else the first 8) and the user's (12 at most).
QList<CampusPlace> campusPlaceResults(const QString &query);
QList<CampusUserPlace> campusUserPlaceResults(const QList<CampusUserPlace> &places, const QString &query);

// The campus navigation page: the built-in places with their search, the
// student's own places and the campus map in the embedded browser, which
// reports its events by navigating to "velmira://campus-map/…".
class CampusNavigationPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString initialQuery MEMBER m_initialQuery NOTIFY inputsChanged)
    Q_PROPERTY(QString ownerId MEMBER m_ownerId NOTIFY inputsChanged)
    Q_PROPERTY(QObject *environment MEMBER m_environment NOTIFY inputsChanged)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY inputsChanged)
    Q_PROPERTY(QQmlComponent *editorComponent MEMBER m_editorComponent NOTIFY inputsChanged)
    Q_PROPERTY(QQmlComponent *confirmComponent MEMBER m_confirmComponent NOTIFY inputsChanged)
    Q_PROPERTY(velmira::NativeMirrorWebViewController *controller MEMBER m_controller NOTIFY inputsChanged)
    Q_PROPERTY(QObject *contextCoordinator READ contextCoordinator WRITE setContextCoordinator NOTIFY inputsChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QVariantList places READ places NOTIFY changed)
    Q_PROPERTY(QVariantList userPlaces READ userPlaces NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedPlace READ selectedPlace NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedUserPlace READ selectedUserPlace NOTIFY changed)
    Q_PROPERTY(bool loadingUserPlaces READ loadingUserPlaces NOTIFY changed)
    Q_PROPERTY(bool canMark READ canMark NOTIFY changed)
    Q_PROPERTY(bool marking READ marking NOTIFY changed)
    Q_PROPERTY(bool mapReady READ mapReady NOTIFY changed)
    Q_PROPERTY(QString mapUrl READ mapUrl CONSTANT)
    Q_PROPERTY(QVariant mapSession READ mapSession CONSTANT)
    Q_PROPERTY(QStringList resourceOnlyDomains READ resourceOnlyDomains CONSTANT)
    Q_PROPERTY(QString officialMapUrl READ officialMapUrl CONSTANT)

public:
    // The map provider's resource hosts; the browser of this platform takes
    // no action on them.
    static const QStringList &mapResourceDomains();

    explicit CampusNavigationPageState(QObject *parent = nullptr);
    ~CampusNavigationPageState() override;

    QObject *contextCoordinator() const;
    void setContextCoordinator(QObject *coordinator);
    QString query() const { return m_query; }
    void setQuery(const QString &query);
    QVariantList places() const;
    QVariantList userPlaces() const;
    QVariantMap selectedPlace() const;
    QVariantMap selectedUserPlace() const;
    bool loadingUserPlaces() const { return m_loading; }
    // Marking needs the stored places read first: a save writes the whole list.
    bool canMark() const { return m_placesLoaded; }
    bool marking() const { return m_marking; }
    bool mapReady() const { return m_mapReady; }
    QString mapUrl() const { return m_mapUrl; }
    QVariant mapSession() const;
    QStringList resourceOnlyDomains() const { return mapResourceDomains(); }
    QString officialMapUrl() const;
    const QList<CampusUserPlace> &userPlaceList() const { return m_userPlaces; }
    const CampusPlace &selectedBuiltIn() const;

    // The JSON `applyState` receives.
    QString stateJson() const;
    AssistantCurrentPageContext currentPageContext() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void selectPlace(const QString &id);
    Q_INVOKABLE void selectUserPlace(const QString &id);
    Q_INVOKABLE void toggleMarking();
    Q_INVOKABLE void resetMap() { sendState(); }
    // Every main-frame navigation the browser refused.
    Q_INVOKABLE void handleMapNavigation(const QString &url);
    Q_INVOKABLE void editSelectedUserPlace();
    Q_INVOKABLE void deleteSelectedUserPlace();
    Q_INVOKABLE void openOfficialMap();

    // Test seams: the store in place of the preference store's, the editor
    // and the delete confirmation in place of their modals, the clock.
    using StoreFactory = std::function<std::unique_ptr<CampusUserPlaceStore>()>;
    static void setStoreFactoryForTesting(StoreFactory factory);
    std::function<QCoro::Task<std::optional<CampusUserPlaceDraft>>(std::optional<CampusUserPlace>)> editorForTesting;
    std::function<QCoro::Task<bool>(CampusUserPlace)> confirmForTesting;
    static void setClockForTesting(Clock *clock);

Q_SIGNALS:
    void inputsChanged();
    void changed();
    // Every script sent to the map page (after "ready" only).
    void scriptSent(const QString &script);

private:
    QCoro::Task<> loadUserPlaces();
    QCoro::Task<> markAt(double longitude, double latitude);
    QCoro::Task<> editUserPlace(CampusUserPlace place);
    QCoro::Task<> confirmDelete(CampusUserPlace place);
    QCoro::Task<> persist(QList<CampusUserPlace> places, QString message, std::optional<QString> select);
    QCoro::Task<std::optional<CampusUserPlaceDraft>> openEditor(std::optional<CampusUserPlace> place);
    void sendState();
    void sendMarkMode();
    void runScript(const QString &script);
    void toast(const QString &text, const QString &kind);
    const CampusUserPlace *findUserPlace(const QString &id) const;

    QString m_initialQuery;
    QString m_ownerId;
    QPointer<QObject> m_environment;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_editorComponent;
    QPointer<QQmlComponent> m_confirmComponent;
    QPointer<NativeMirrorWebViewController> m_controller;
    AssistantContextRegistration m_registration;
    std::unique_ptr<CampusUserPlaceStore> m_store;
    QString m_mapOrigin;
    QString m_mapUrl;
    WebSessionSnapshotPtr m_mapSession;
    QString m_query;
    QString m_selectedId = QStringLiteral("t1");
    std::optional<QString> m_selectedUserId;
    QList<CampusUserPlace> m_userPlaces;
    bool m_started = false;
    bool m_loading = true;
    bool m_placesLoaded = false;
    bool m_marking = false;
    bool m_mapReady = false;
    Lifetime m_lifetime;
};

} // namespace velmira
