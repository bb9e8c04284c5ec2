/*
 * Keeps themed mail documents in memory, serves them to a web view under the mail scheme, and
 * decides which navigations that view may follow. Building a state object declares the scheme and
 * loads the engine; setProfile then ties the scheme to the view's profile, and start publishes the
 * document and announces its address. Requests reach the one shared document table through the
 * installed handler, and the state's destructor takes its entry out again.
 */
#include "mail/widgets/native_html_mail_view.h"

#include "core/failure_log.h"
#include "mail/models/mail_view_rules.h"
#include "platform/external_opener.h"
#include "platform/web_engine_runtime.h"

namespace velmira {

namespace {

// Not owned: a replacement opener must outlive its use here or be reset to nullptr, which brings
// back the desktop opener.
ExternalOpener *g_opener = nullptr;

} // namespace

void registerMailDocumentScheme()
{
    // Local and not secure: the document may load nothing from the network
    // or other schemes, and its own policy forbids it anyway.
    WebEngineRuntime::declareScheme({QByteArray(kMailDocumentScheme), WebSchemeDefinition::Syntax::Host,
                                     WebSchemeDefinition::Local | WebSchemeDefinition::LocalAccessAllowed});
}

MailDocumentSchemeHandler &MailDocumentSchemeHandler::instance()
{
    // Created on first use and not deleted, so a state destroyed late in program exit can still
    // withdraw its document.
    static auto *handler = new MailDocumentSchemeHandler;
    return *handler;
}

QUrl MailDocumentSchemeHandler::publish(QByteArray document, const QString &baseUrl)
{
    // The counter is raised before use, so the first document gets 1 and two views of the same
    // mail still get separate entries.
    const QUrl url = mailview::mailDocumentUrl(QString::fromLatin1(kMailDocumentScheme), ++m_next, baseUrl);
    m_documents.insert(url.host(), {url, std::move(document)});
    return url;
}

void MailDocumentSchemeHandler::withdraw(const QUrl &url)
{
    m_documents.remove(url.host());
}

std::optional<QByteArray> MailDocumentSchemeHandler::serve(const QUrl &url, const QByteArray &method) const
{
    // The host finds the entry, then the whole address must match apart from the request's
    // fragment: a jump to "#part" is still served, another path on the same host is not. The end
    // test must stay ahead of the dereference.
    const auto found = m_documents.constFind(url.host());
    if (method != "GET" || found == m_documents.cend() || url.adjusted(QUrl::RemoveFragment) != found->url)
        return std::nullopt;
    return found->document;
}

NativeHtmlMailViewState::NativeHtmlMailViewState(QObject *parent) : QObject(parent)
{
    // The view's profile is made right after this object: the engine must
    // know the mail scheme before then.
    registerMailDocumentScheme();
    WebEngineRuntime::load();
}

NativeHtmlMailViewState::~NativeHtmlMailViewState()
{
    if (m_documentUrl.isValid())
        MailDocumentSchemeHandler::instance().withdraw(m_documentUrl);
}

void NativeHtmlMailViewState::setProfile(QObject *profile)
{
    if (profile == m_profile)
        return;
    m_profile = profile;
    WebEngineRuntime *runtime = WebEngineRuntime::loaded();
    if (profile && runtime) {
        // The callback captures nothing and asks the shared handler on each request, so it does
        // not depend on this state object staying alive.
        runtime->installSchemeHandler(profile, kMailDocumentScheme,
                                      [](const QUrl &url, const QByteArray &method) -> std::optional<WebSchemeReply> {
                                          std::optional<QByteArray> document =
                                              MailDocumentSchemeHandler::instance().serve(url, method);
                                          if (!document)
                                              return std::nullopt;
                                          return WebSchemeReply{"text/html;charset=utf-8", std::move(*document)};
                                      });
    }
    Q_EMIT changed();
}

void NativeHtmlMailViewState::start()
{
    // The first call wins: the address stays the same for the object's life, and the destructor
    // has a single entry to withdraw.
    if (m_documentUrl.isValid())
        return;
    m_documentUrl =
        MailDocumentSchemeHandler::instance().publish(mailview::themedHtml(m_html, m_dark, m_endRoom).toUtf8(), m_baseUrl);
    Q_EMIT documentUrlChanged();
}

bool NativeHtmlMailViewState::decideNavigation(const QUrl &url, bool mainFrame, bool linkActivation)
{
    // The decision has two separate parts, an address to open outside and whether the view itself
    // goes on. Only the second is returned, and a failed opener does not change it.
    const mailview::MailNavigationDecision decision =
        mailview::desktopHtmlMailNavigationPolicy({url, mainFrame, linkActivation}, m_documentUrl, m_baseUrl);
    if (decision.openExternally) {
        ExternalOpener &opener = g_opener ? *g_opener : DesktopExternalOpener::instance();
        try {
            opener.openUrl(*decision.openExternally);
        } catch (...) {
            // A browser that cannot be started is not reported.
            logCurrentFailure(lcPlatform, QStringLiteral("opening a mail link in the browser"), QtInfoMsg);
        }
    }
    return decision.allow;
}

void NativeHtmlMailViewState::setExternalOpenerForTesting(ExternalOpener *opener)
{
    g_opener = opener;
}

} // namespace velmira
