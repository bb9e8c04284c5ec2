/*
 * Serves themed mail documents to the web engine from memory under a scheme of their own, and
 * decides where a click in one may lead. A view state publishes its HTML once, hands out the
 * resulting URL and withdraws the document when it is destroyed. The scheme must be registered
 * before the engine starts, and the profile needs the handler before its page loads that URL.
 */
#include "widgets/native_html_mail_view.h"

#include "models/mail_view_rules.h"
#include "platform/external_opener.h"

#include <QBuffer>
#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velmira {

namespace {

ExternalOpener *g_opener = nullptr;

} // namespace

void registerMailDocumentScheme()
{
    // An unknown scheme comes back with an empty name, so a match means an earlier call has
    // already registered it.
    if (QWebEngineUrlScheme::schemeByName(kMailDocumentScheme).name() == kMailDocumentScheme)
        return;
    QWebEngineUrlScheme scheme(kMailDocumentScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Local and not secure: the document may load nothing from the network
    // or other schemes, and its own policy forbids it anyway.
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

MailDocumentSchemeHandler &MailDocumentSchemeHandler::instance()
{
    // Never deleted, so profiles and view states that end late in the shutdown still find a live
    // handler.
    static auto *handler = new MailDocumentSchemeHandler();
    return *handler;
}

QUrl MailDocumentSchemeHandler::publish(QByteArray document)
{
    const QString id = QString::number(++m_next);
    m_documents.insert(id, std::move(document));
    return QUrl(QStringLiteral("%1://document/%2/mail.html").arg(QLatin1StringView(kMailDocumentScheme), id));
}

void MailDocumentSchemeHandler::withdraw(const QUrl &url)
{
    // The path "/7/mail.html" splits at the slashes into an empty section 0 and "7" in section 1,
    // the id.
    m_documents.remove(url.path().section(u'/', 1, 1));
}

void MailDocumentSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job)
{
    const QUrl url = job->requestUrl();
    const QString id = url.path().section(u'/', 1, 1);
    // The path is rebuilt from the id and compared whole: "/7/other.html" yields the id 7 too, yet
    // is refused.
    if (job->requestMethod() != "GET" || url.host() != QStringLiteral("document")
        || url.path() != QStringLiteral("/%1/mail.html").arg(id) || !m_documents.contains(id)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this method has returned; as a child of the job it lives
    // until the request ends.
    auto *buffer = new QBuffer(job);
    buffer->setData(m_documents.value(id));
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", buffer);
}

NativeHtmlMailViewState::NativeHtmlMailViewState(QObject *parent) : QObject(parent) {}

NativeHtmlMailViewState::~NativeHtmlMailViewState()
{
    if (m_documentUrl.isValid())
        MailDocumentSchemeHandler::instance().withdraw(m_documentUrl);
}

void NativeHtmlMailViewState::setProfile(QQuickWebEngineProfile *profile)
{
    if (profile == m_profile)
        return;
    m_profile = profile;
    // Several views may share a profile, and the one handler serves them all.
    if (profile && !profile->urlSchemeHandler(kMailDocumentScheme))
        profile->installUrlSchemeHandler(kMailDocumentScheme, &MailDocumentSchemeHandler::instance());
    Q_EMIT changed();
}

void NativeHtmlMailViewState::start()
{
    if (m_documentUrl.isValid())
        return;
    // The UTF-8 bytes match the charset that requestStarted declares.
    m_documentUrl = MailDocumentSchemeHandler::instance().publish(mailview::themedHtml(m_html, m_dark).toUtf8());
    Q_EMIT documentUrlChanged();
}

bool NativeHtmlMailViewState::decideNavigation(const QUrl &url, bool mainFrame, bool linkActivation)
{
    const mailview::MailNavigationDecision decision =
        mailview::desktopHtmlMailNavigationPolicy({url, mainFrame, linkActivation}, m_documentUrl, m_baseUrl);
    if (decision.openExternally) {
        ExternalOpener &opener = g_opener ? *g_opener : DesktopExternalOpener::instance();
        try {
            opener.openUrl(*decision.openExternally);
        } catch (...) {
            // A browser that cannot be started is not reported.
        }
    }
    // Independent of the external opening: a link handed to the browser, even one that failed to
    // open, leaves this answer unchanged.
    return decision.allow;
}

void NativeHtmlMailViewState::setExternalOpenerForTesting(ExternalOpener *opener)
{
    g_opener = opener;
}

} // namespace velmira
