// An official university page (or the privacy page) in the embedded browser.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "models/official_web_target.h"
#include "models/web_session_snapshot.h"
#include "state/app_session_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

// One official page of the university (or the privacy page) in the
// embedded browser; MIS and portal pages with the user's session of that
// system. OfficialWebPage.qml draws it.
class OfficialWebPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY optionsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY optionsChanged)
    Q_PROPERTY(velmira::AppSessionController *sessionController READ sessionController WRITE setSessionController
                   NOTIFY optionsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
    Q_PROPERTY(QString pageUrl READ pageUrl NOTIFY changed)
    Q_PROPERTY(QVariant snapshot READ snapshotValue NOTIFY changed)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY changed)
    Q_PROPERTY(QString viewKey READ viewKey NOTIFY changed)

public:
    static const QString kGenericFailure;

    explicit OfficialWebPageState(QObject *parent = nullptr);
    ~OfficialWebPageState() override;

    QString title() const { return m_title; }
    void setTitle(const QString &title);
    QString url() const { return m_url; }
    void setUrl(const QString &url);
    AppSessionController *sessionController() const { return m_session.data(); }
    void setSessionController(AppSessionController *session);

    bool loading() const { return m_loading; }
    bool failed() const { return !m_loading && !m_snapshot; }
    QString failureMessage() const { return m_failure; }
    QString pageUrl() const { return m_pageUrl; }
    QVariant snapshotValue() const { return m_snapshot ? QVariant::fromValue(m_snapshot) : QVariant(); }
    bool authenticated() const { return m_target.has_value(); }
    QString viewKey() const { return m_pageUrl + u'#' + QString::number(m_reloadCount); }
    int reloadCount() const { return m_reloadCount; }

    // The title bar's refresh: the recovery count starts over.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void reload();
    // The browser's cookies of a MIS or portal page (a QList<WebSessionCookie>).
    Q_INVOKABLE void publishCookies(const QVariant &cookies);
    Q_INVOKABLE void recoverAuthentication();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void optionsChanged();
    void changed();

private:
    QCoro::Task<> load(quint64 token, bool resetSession);
    QCoro::Task<> runRecovery();

    QString m_title;
    QString m_url;
    QPointer<AppSessionController> m_session;
    bool m_loading = true;
    QString m_failure;
    QString m_pageUrl;
    WebSessionSnapshotPtr m_snapshot;
    std::optional<OfficialWebTarget> m_target;
    int m_reloadCount = 0;
    quint64 m_load = 0;
    int m_recoveries = 0;
    bool m_recovering = false;
    Lifetime m_lifetime;
};

} // namespace velmira
