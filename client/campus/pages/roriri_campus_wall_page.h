// The campus wall page: an outside web service in the embedded browser.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "models/web_session_snapshot.h"
#include "widgets/native_mirror_webview.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace velmira {

class AppLifecycle;
class NativeActions;

// The campus wall, an outside web service, in the embedded browser.
// RoririCampusWallPage.qml draws it.
class RoririCampusWallPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)
    Q_PROPERTY(QVariant snapshot READ snapshot CONSTANT)
    Q_PROPERTY(QStringList siteDomains READ siteDomains CONSTANT)
    Q_PROPERTY(QStringList resourceOnlyDomains READ resourceOnlyDomains CONSTANT)
    Q_PROPERTY(QStringList upgradeInsecureResourceHosts READ upgradeInsecureResourceHosts CONSTANT)
    Q_PROPERTY(velmira::NativeMirrorWebViewController *controller READ controller CONSTANT)
    Q_PROPERTY(bool loginCodeShown READ loginCodeShown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    // The service's addresses.
    struct Site {
        QString baseUrl;
        QString registrableDomain;
        QString imageHost;
        QString privacyUrl;
    };
    // From this build's settings; tests give their own before the first page.
    static Site configuredSite();
    static void configureForThisProcess(const Site &site);

    explicit RoririCampusWallPageState(QObject *parent = nullptr);
    ~RoririCampusWallPageState() override;

    QQuickItem *page() const { return m_page.data(); }
    void setPage(QQuickItem *page);
    QString baseUrl() const { return m_site.baseUrl; }
    QVariant snapshot() const { return QVariant::fromValue(m_snapshot); }
    // The service's own host and registrable domain: clearing the login
    // deletes their cookies too.
    QStringList siteDomains() const;
    QStringList resourceOnlyDomains() const { return {m_site.registrableDomain, m_site.imageHost}; }
    QStringList upgradeInsecureResourceHosts() const { return {m_site.imageHost}; }
    NativeMirrorWebViewController *controller() const { return m_controller; }
    bool loginCodeShown() const { return m_loginCode; }
    bool busy() const { return m_busy; }

    // For tests.
    void setNativeActions(const NativeActions *actions) { m_actions = actions; }
    void setLifecycle(AppLifecycle *lifecycle);

    Q_INVOKABLE void reload();
    // A back request: the browser goes back, or the page closes (closeRequested).
    Q_INVOKABLE void back();
    Q_INVOKABLE void loginCodeDetected();
    Q_INVOKABLE void saveCodeAndOpenWechat();
    // After the user confirmed.
    Q_INVOKABLE void clearLoginData();
    Q_INVOKABLE void openPrivacyPolicy();
    Q_INVOKABLE void close() { m_closed = true; }

    void classBegin() override {}
    void componentComplete() override { m_completed = true; }

Q_SIGNALS:
    void pageChanged();
    void changed();
    void closeRequested();

private:
    QCoro::Task<> runBack();
    QCoro::Task<> runSave();
    QCoro::Task<> runClear();
    QCoro::Task<> runPrivacy();
    bool shown() const { return m_completed && !m_closed; }
    void notice(const QString &text, int durationMs = 4000);

    Site m_site;
    WebSessionSnapshotPtr m_snapshot;
    QPointer<QQuickItem> m_page;
    NativeMirrorWebViewController *m_controller;
    const NativeActions *m_actions = nullptr;
    QPointer<AppLifecycle> m_lifecycle;
    QMetaObject::Connection m_lifecycleConnection;
    bool m_loginCode = false;
    bool m_busy = false;
    bool m_completed = false;
    bool m_closed = false;
    Lifetime m_lifetime;
};

} // namespace velmira
