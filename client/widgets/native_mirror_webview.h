// The embedded browser view of course-site and official pages.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/instant.h"
#include "core/lifetime.h"
#include "models/web_session_snapshot.h"
#include "platform/web_engine_runtime.h"

#include <QHash>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <utility>


namespace velmira {

class BrowserCookieStore;
class Clock;
class KnownFolders;

// What the platform's login-code action answered.
struct NativeLoginCodeActionResult {
    bool saved = false;
    bool openedWechat = false;

    // A map whose "saved" and "openedWechat" are each true only when they are
    // the boolean true; anything else reads as both false.
    static NativeLoginCodeActionResult tryParse(const QVariant &value);
};

// The operations a page can run on the browser its view shows. Each does
// nothing (or answers false / null) while no browser is attached.
class NativeMirrorWebViewController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool attached READ isAttached NOTIFY attachedChanged)

public:
    struct Operations {
        std::function<void()> reload;
        std::function<QCoro::Task<bool>()> goBack;
        std::function<QCoro::Task<>()> clearSiteData;
        std::function<QCoro::Task<QVariant>(QString)> evaluateJavascript;
    };

    explicit NativeMirrorWebViewController(QObject *parent = nullptr) : QObject(parent) {}

    bool isAttached() const { return m_attachment != 0; }

    QCoro::Task<> reload();
    QCoro::Task<bool> goBack();
    QCoro::Task<> clearSiteData();
    QCoro::Task<QVariant> evaluateJavascript(QString source);
    // The desktop browser has no such action.
    QCoro::Task<NativeLoginCodeActionResult> saveLoginCodeAndOpenWechat();

    // For the refresh buttons of pages.
    Q_INVOKABLE void reloadBrowser();

    // A newly created browser replaces the bindings of the previous one; a
    // detach with an older attachment leaves the newer bindings alone.
    quint64 attachDesktop(Operations operations);
    void detachDesktop(quint64 attachment);

Q_SIGNALS:
    void attachedChanged();

private:
    Operations m_operations;
    quint64 m_attachment = 0;
    quint64 m_nextAttachment = 0;
};

// The browser component a view drives.
class MirrorBrowser {
public:
    virtual ~MirrorBrowser() = default;
    virtual void reload() = 0;
    virtual bool canGoBack() const = 0;
    virtual void goBack() = 0;
    virtual QCoro::Task<QVariant> evaluateJavascript(QString source) = 0;
    virtual void clearCache() = 0;
};

// The behaviour of one embedded browser view, apart from its screen: the
// cookie hand-over, the main-frame allow-list, the retries of failed loads
// and the error panel, the cookie read-back and the site-data clearing.
class NativeMirrorWebViewLogic {
public:
    enum class Area { handingOver, failed, browser };

    // `stores` gives the cookie store of an ephemeral or a lasting session.
    using StoreOf = std::function<BrowserCookieStore &(bool ephemeral)>;
    NativeMirrorWebViewLogic(StoreOf stores, Clock &clock);
    ~NativeMirrorWebViewLogic();
    NativeMirrorWebViewLogic(const NativeMirrorWebViewLogic &) = delete;
    NativeMirrorWebViewLogic &operator=(const NativeMirrorWebViewLogic &) = delete;

    // After every change of the state below.
    std::function<void()> changed;
    // Every refused main-frame navigation.
    std::function<void(QString url)> navigationBlocked;
    // Set: the cookies of the page are read back after every load.
    std::function<QCoro::Task<>(QList<WebSessionCookie>)> cookiesPublished;

    void setController(NativeMirrorWebViewController *controller);
    void setAllowExternalHttpsNavigation(bool allow) { m_allowExternal = allow; }
    // Site-data clearing also deletes the cookies of these hosts and domains
    // (and their subdomains), not only the snapshot's.
    void setSiteDataDomains(QStringList domains) { m_siteDataDomains = std::move(domains); }

    // First showing, and every rebuild: a new URL or snapshot object starts
    // a new hand-over and a new browser.
    void show(const QString &initialUrl, WebSessionSnapshotPtr session);
    // Going away: timers stop, the controller is detached, and an ephemeral
    // snapshot's cookies are deleted.
    void goAway();

    Area area() const { return m_area; }
    bool loading() const { return m_loading; }
    bool showError() const { return m_showError; }
    bool errorScheduled() const { return m_errorScheduled; }
    int retryCount() const { return m_retryCount; }
    const QString &initialUrl() const { return m_initialUrl; }
    const WebSessionSnapshotPtr &session() const { return m_session; }
    // Changes whenever the browser must be created afresh.
    QString browserIdentity() const;

    // Browser events.
    void browserCreated(MirrorBrowser *browser);
    void browserDestroyed(MirrorBrowser *browser);
    void loadStarted();
    void loadStopped(const QString &pageUrl);
    void errorReceived(bool mainFrame, bool cancelled);
    // True: allow. The browser's own load of the initial URL always passes.
    bool decideNavigation(const QString &url, bool mainFrame);

    QCoro::Task<> clearSiteData();

    static bool allowsMainFrameUrl(const QString &url, const QStringList &allowedOrigins,
                                   bool allowExternalHttpsNavigation);
    // The cookie and the URL it is set for, per snapshot cookie in order.
    static QList<std::pair<QNetworkCookie, QUrl>> handOverCookies(const QList<WebSessionCookie> &cookies);
    // The browser cookies sent to `pageUrl` now, as session cookies.
    static QList<WebSessionCookie> readBack(const QList<QNetworkCookie> &stored, const QUrl &pageUrl, Instant now);

private:
    void notify();
    void runHandOver();
    void schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void cancelTimer() { ++m_timerToken; }
    void scheduleLoadError();
    void retryCurrentLoad();
    void showLoadErrorImmediately();
    void publishCookies(const QString &pageUrl);
    void deleteSessionCookies();
    void attachController();

    BrowserCookieStore &store() const;

    StoreOf m_stores;
    Clock &m_clock;
    Lifetime m_lifetime;
    QPointer<NativeMirrorWebViewController> m_controller;
    quint64 m_attachment = 0;
    bool m_allowExternal = false;
    QStringList m_siteDataDomains;

    bool m_shown = false;
    QString m_initialUrl;
    WebSessionSnapshotPtr m_session;
    quint64 m_build = 0;
    Area m_area = Area::handingOver;
    MirrorBrowser *m_browser = nullptr;
    bool m_loading = true;
    bool m_showError = false;
    bool m_errorScheduled = false;
    int m_retryCount = 0;
    quint64 m_timerToken = 0;
};

// The QML side of a view: NativeMirrorWebView.qml hands its options here and
// its WebEngineView's events; the item draws what this holds.
class NativeMirrorWebViewCore : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString initialUrl READ initialUrl WRITE setInitialUrl NOTIFY optionsChanged)
    // A WebSessionSnapshotPtr.
    Q_PROPERTY(QVariant session READ session WRITE setSession NOTIFY optionsChanged)
    Q_PROPERTY(velmira::NativeMirrorWebViewController *controller READ controller WRITE setController NOTIFY
                   optionsChanged)
    Q_PROPERTY(bool allowExternalHttpsNavigation READ allowExternalHttpsNavigation WRITE
                   setAllowExternalHttpsNavigation NOTIFY optionsChanged)
    Q_PROPERTY(bool publishesCookies READ publishesCookies WRITE setPublishesCookies NOTIFY optionsChanged)
    Q_PROPERTY(QStringList siteDataDomains READ siteDataDomains WRITE setSiteDataDomains NOTIFY optionsChanged)
    Q_PROPERTY(bool handingOver READ handingOver NOTIFY stateChanged)
    Q_PROPERTY(bool handOverFailed READ handOverFailed NOTIFY stateChanged)
    // Change together, and only when the browser must be created afresh.
    Q_PROPERTY(bool browserReady READ browserReady NOTIFY browserChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool showError READ showError NOTIFY stateChanged)
    Q_PROPERTY(QString browserIdentity READ browserIdentity NOTIFY browserChanged)
    Q_PROPERTY(QObject *profile READ profile NOTIFY browserChanged)

public:
    explicit NativeMirrorWebViewCore(QObject *parent = nullptr);
    ~NativeMirrorWebViewCore() override;

    QString initialUrl() const { return m_initialUrl; }
    void setInitialUrl(const QString &url);
    QVariant session() const { return QVariant::fromValue(m_session); }
    void setSession(const QVariant &session);
    NativeMirrorWebViewController *controller() const { return m_controller.data(); }
    void setController(NativeMirrorWebViewController *controller);
    bool allowExternalHttpsNavigation() const { return m_allowExternal; }
    void setAllowExternalHttpsNavigation(bool allow);
    bool publishesCookies() const { return m_publishes; }
    void setPublishesCookies(bool publishes);
    QStringList siteDataDomains() const { return m_siteDataDomains; }
    void setSiteDataDomains(const QStringList &domains);

    bool handingOver() const;
    bool handOverFailed() const;
    bool browserReady() const;
    bool loading() const;
    bool showError() const;
    QString browserIdentity() const;
    QObject *profile() const;

    // From the WebEngineView of the current identity.
    Q_INVOKABLE void attachBrowser(QObject *view);
    Q_INVOKABLE void detachBrowser(QObject *view);
    // `status` is "started", "failed" or "stopped" (succeeded or stopped).
    Q_INVOKABLE void handleLoading(const QString &status, const QUrl &url, bool errorPage, int errorCode);
    // The engine's navigation request: accepted or rejected here.
    Q_INVOKABLE void judgeNavigation(QObject *request);
    Q_INVOKABLE void scriptResult(int id, const QVariant &result);
    // An answer of this view's page that the engine turned into a download
    // (the engine's request): saved into the Downloads folder, with notices
    // shown from `anchor`.
    Q_INVOKABLE void acceptDownload(QObject *request, QQuickItem *anchor);

    // Where downloads go in this process; tests pass their own folders.
    static void setDownloadFoldersForThisProcess(const KnownFolders *folders) { s_downloadFolders = folders; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void optionsChanged();
    void stateChanged();
    void browserChanged();
    void navigationBlocked(const QString &url);
    // A QList<WebSessionCookie>.
    void cookiesPublished(const QVariant &cookies);

private:
    class ViewBrowser;
    void apply();
    bool ephemeral() const;

    QString m_initialUrl;
    WebSessionSnapshotPtr m_session;
    QPointer<NativeMirrorWebViewController> m_controller;
    bool m_allowExternal = false;
    bool m_publishes = false;
    QStringList m_siteDataDomains;
    bool m_completed = false;
    std::unique_ptr<NativeMirrorWebViewLogic> m_logic;
    std::unique_ptr<ViewBrowser> m_browser;
    QHash<int, std::function<void(QVariant)>> m_pendingScripts;
    static inline const KnownFolders *s_downloadFolders = nullptr;
    int m_nextScript = 0;
    QString m_shownBrowser;
    WebViewPresence m_presence;
};

} // namespace velmira

Q_DECLARE_METATYPE(velmira::WebSessionSnapshotPtr)
Q_DECLARE_METATYPE(QList<velmira::WebSessionCookie>)
