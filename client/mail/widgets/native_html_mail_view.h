#pragma once

#include "platform/web_engine_runtime.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>


namespace velmira {

class ExternalOpener;

// The address scheme of mail documents shown in the HTML mail view. It must
// be declared before the web engine is loaded (program start, or a test's
// main); declaring it twice is harmless.
void registerMailDocumentScheme();
inline constexpr char kMailDocumentScheme[] = "velmira-mail";

// Serves the mail documents the views hold: a document far larger than a
// data URL allows still loads, and it never touches the network or a file.
class MailDocumentSchemeHandler final {
public:
    static MailDocumentSchemeHandler &instance();

    // The address the document is served at until it is withdrawn: a host
    // of its own with the path of `baseUrl`, where its relative links point.
    QUrl publish(QByteArray document, const QString &baseUrl);
    void withdraw(const QUrl &url);

    // The document a request names; none for any other address or method.
    std::optional<QByteArray> serve(const QUrl &url, const QByteArray &method) const;

private:
    MailDocumentSchemeHandler() = default;
    struct Published {
        QUrl url;
        QByteArray document;
    };
    // By host.
    QHash<QString, Published> m_documents;
    quint64 m_next = 0;
};

// The state behind NativeHtmlMailView.qml: the themed document, its private
// address on the view's own profile, the navigation decisions and the
// header-collapse reports.
class NativeHtmlMailViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString html MEMBER m_html NOTIFY changed)
    Q_PROPERTY(QString baseUrl MEMBER m_baseUrl NOTIFY changed)
    Q_PROPERTY(bool dark MEMBER m_dark NOTIFY changed)
    // Room after the mail's end, in pixels.
    Q_PROPERTY(double endRoom MEMBER m_endRoom NOTIFY changed)
    // The view's Qt Quick web-engine profile.
    Q_PROPERTY(QObject *profile READ profile WRITE setProfile NOTIFY changed)
    Q_PROPERTY(QUrl documentUrl READ documentUrl NOTIFY documentUrlChanged)

public:
    explicit NativeHtmlMailViewState(QObject *parent = nullptr);
    ~NativeHtmlMailViewState() override;

    QObject *profile() const { return m_profile; }
    void setProfile(QObject *profile);
    QUrl documentUrl() const { return m_documentUrl; }

    // Publishes the document from the inputs as they are now; later changes
    // of the inputs do not reload it.
    Q_INVOKABLE void start();
    // True to let the navigation go on. A link to an http(s) page opens in
    // the system browser instead.
    Q_INVOKABLE bool decideNavigation(const QUrl &url, bool mainFrame, bool linkActivation);
    // A click on a link that asked for a new window ("_blank"): opened as a
    // link of the mail, the view's own window stays as it is.
    Q_INVOKABLE void openLinkOfNewWindow(const QUrl &url) { decideNavigation(url, true, true); }
    // Whether the view has scrolled into the mail (more than 18 pixels).
    Q_INVOKABLE bool collapsedAt(qreal verticalOffset) const { return verticalOffset > 18; }

    // Tests: where links go instead of the system browser (nullptr: back).
    static void setExternalOpenerForTesting(ExternalOpener *opener);

Q_SIGNALS:
    void changed();
    void documentUrlChanged();

private:
    QString m_html;
    QString m_baseUrl;
    bool m_dark = false;
    double m_endRoom = 0;
    QPointer<QObject> m_profile;
    QUrl m_documentUrl;
    WebViewPresence m_presence;
};

} // namespace velmira
