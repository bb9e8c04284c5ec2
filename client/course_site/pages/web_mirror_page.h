// Course-site pages in the embedded browser, and their URL rules.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "models/web_session_snapshot.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "study/services/study_window_manager.h"
#include "study/state/study_mode_controller.h"
#include "state/app_session_controller.h"
#include "widgets/native_mirror_webview.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace velmira {

class NativeActions;
class NativeMethodChannel;

// The URL rules of the course-site pages in the embedded browser.
namespace web_mirror {

// A course-site path (with or without a leading "/") under `base`; a text
// beginning with "http://", "https://", "data:" or "about:" as it is.
QString resolveUrl(const QString &text, const QString &base);
// A "/pluginfile.php" URL asks for the download ("forcedownload" = "1" unless
// it names one); others stay as they are.
QString downloadUrl(const QString &url);
// The form of a URL that the page shows: a "/pluginfile.php" URL without
// "forcedownload", since a file the course site is asked to send as a
// download is handed to the browser's downloads and never shown (the page
// would stay blank); others stay as they are.
QString viewUrl(const QString &url);
// Without the parameters that carry a login ("token", "wstoken", "sesskey",
// "access_token", in any letter case).
QString studySourceUrl(const QString &url);
// The URL's last path segment when it names a file, else the title when it
// does, else "".
QString suggestedFileName(const QString &url, const QString &title);
// Documents that the page offers to download and share.
bool namesDocument(const QString &title, const QString &actionUrl);
// Documents that open in a study window.
bool supportsStudyMode(const QString &title, const QString &actionUrl);

} // namespace web_mirror

// A course-site page in the embedded browser with the user's course-site
// login. MirrorWebViewPanel.qml draws it.
class MirrorWebViewPanelState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *sessionController READ sessionController WRITE setSessionController
                   NOTIFY optionsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY optionsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QVariant snapshot READ snapshotValue NOTIFY changed)
    Q_PROPERTY(QString resolvedUrl READ resolvedUrl NOTIFY changed)
    Q_PROPERTY(int reloadCount READ reloadCount NOTIFY changed)
    Q_PROPERTY(QString viewKey READ viewKey NOTIFY changed)
    Q_PROPERTY(velmira::NativeMirrorWebViewController *controller READ controller CONSTANT)

public:
    explicit MirrorWebViewPanelState(QObject *parent = nullptr);
    ~MirrorWebViewPanelState() override;

    AppSessionController *sessionController() const { return m_session.data(); }
    void setSessionController(AppSessionController *session);
    QString url() const { return m_url; }
    void setUrl(const QString &url);

    bool loading() const { return m_loading; }
    QString failureText() const { return m_failureText; }
    QVariant snapshotValue() const { return m_snapshot ? QVariant::fromValue(m_snapshot) : QVariant(); }
    QString resolvedUrl() const;
    int reloadCount() const { return m_reloadCount; }
    QString viewKey() const { return resolvedUrl() + u'#' + QString::number(m_reloadCount); }
    NativeMirrorWebViewController *controller() const { return m_controller; }

    // A new snapshot request and a fresh browser.
    Q_INVOKABLE void reload();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void optionsChanged();
    void changed();

private:
    QCoro::Task<> request(quint64 token);

    QPointer<AppSessionController> m_session;
    QString m_url;
    NativeMirrorWebViewController *m_controller;
    WebSessionSnapshotPtr m_snapshot;
    bool m_loading = true;
    QString m_failureText;
    int m_reloadCount = 0;
    quint64 m_request = 0;
    bool m_completed = false;
    Lifetime m_lifetime;
};

// A full page around the panel for one course resource or activity, with the
// file actions for documents and the study window. WebMirrorPage.qml draws it.
class WebMirrorPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *sessionController READ sessionController WRITE setSessionController
                   NOTIFY optionsChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY optionsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY optionsChanged)
    Q_PROPERTY(bool showFileActions READ showFileActions WRITE setShowFileActions NOTIFY optionsChanged)
    Q_PROPERTY(QString actionUrl READ actionUrl WRITE setActionUrl NOTIFY optionsChanged)
    // The page item: notices show in its window, the assistant scope is its.
    Q_PROPERTY(QQuickItem *page READ page WRITE setPage NOTIFY optionsChanged)
    Q_PROPERTY(bool fileActionsShown READ fileActionsShown NOTIFY optionsChanged)
    // What the page's browser shows (web_mirror::viewUrl of `url`).
    Q_PROPERTY(QString viewUrl READ viewUrl NOTIFY optionsChanged)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool studyWindowOpened READ studyWindowOpened NOTIFY changed)

public:
    using StudyWindowOpener = std::function<QCoro::Task<>(AssistantStudyDocument)>;

    explicit WebMirrorPageState(QObject *parent = nullptr);
    ~WebMirrorPageState() override;

    AppSessionController *sessionController() const { return m_session.data(); }
    void setSessionController(AppSessionController *session);
    QString title() const { return m_title; }
    void setTitle(const QString &title);
    QString url() const { return m_url; }
    void setUrl(const QString &url);
    bool showFileActions() const { return m_showFileActions; }
    void setShowFileActions(bool show);
    QString actionUrl() const { return m_actionUrl; }
    void setActionUrl(const QString &url);
    QQuickItem *page() const { return m_page.data(); }
    void setPage(QQuickItem *page);

    bool fileActionsShown() const;
    QString viewUrl() const { return web_mirror::viewUrl(m_url); }
    bool downloading() const { return m_downloading; }
    bool studyWindowOpened() const { return m_studyWindowOpened; }
    // The page's URL (or the action URL) under the course site's base.
    QString resolveUrl(const QString &text) const;
    QString resolvedActionUrl() const;

    // For tests: what downloads and shares go through, and how study windows open.
    void setNativeActions(const NativeActions *actions) { m_actions = actions; }
    void setShareChannel(std::shared_ptr<NativeMethodChannel> channel) { m_shareChannel = std::move(channel); }
    void setStudyWindowOpener(StudyWindowOpener opener) { m_openStudy = std::move(opener); }

    Q_INVOKABLE void download();
    Q_INVOKABLE void share();
    // The body's width, at every layout.
    Q_INVOKABLE void bodyWidthChanged(double width);
    // The page was closed.
    Q_INVOKABLE void close();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void optionsChanged();
    void changed();

private:
    QCoro::Task<> runDownload();
    QCoro::Task<> runShare();
    QCoro::Task<> openStudyWindow();
    QCoro::Task<WebSessionCookieHeader> loadCookieHeader(QString url);
    Q_SLOT void resolveScope();
    void notice(const QString &text, std::chrono::milliseconds duration = std::chrono::milliseconds(4000));
    bool shown() const { return m_completed && !m_closed && m_page; }

    QPointer<AppSessionController> m_session;
    QString m_title;
    QString m_url;
    bool m_showFileActions = false;
    QString m_actionUrl;
    QPointer<QQuickItem> m_page;
    bool m_downloading = false;
    bool m_studyWindowOpened = false;
    bool m_completed = false;
    bool m_closed = false;
    QPointer<StudyModeController> m_studyMode;
    std::optional<AssistantContextRegistration> m_registration;
    const NativeActions *m_actions = nullptr;
    std::shared_ptr<NativeMethodChannel> m_shareChannel;
    StudyWindowOpener m_openStudy;
    Lifetime m_lifetime;
};

} // namespace velmira
