/*
 * Turns course-site addresses into the forms needed for showing, downloading and studying, and
 * holds the state behind the embedded browser panel and the full page around it. The panel asks
 * the session for a snapshot and resolves its address against it. The page passes its title and
 * address through the URL rules, then on to native download and share calls or a study window.
 * Work runs in detached coroutines that can outlive their object, so each takes a lifetime guard
 * and tests it after a suspension before touching members again. Page actions that depend on the
 * scope need both completion and a page item.
 */
#include "course_site/pages/web_mirror_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "core/platform_error.h"
#include "platform/multi_window.h"
#include "platform/native_channels.h"
#include "course_site/services/moodle_api_client.h"
#include "services/native_actions.h"
#include "services/native_file_names.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "widgets/after_frame.h"
#include "widgets/zuvi_notice.h"

#include <QCryptographicHash>
#include <QUrlQuery>

#include <exception>

namespace velmira {

namespace web_mirror {

namespace {

// The query's parameters as a map would hold them: each name once, where it
// first appeared, with the value it was given last.
QList<std::pair<QString, QString>> lastValuePerName(const QUrlQuery &query)
{
    QList<std::pair<QString, QString>> result;
    for (const auto &pair : query.queryItems(QUrl::FullyDecoded)) {
        const QString &name = pair.first;
        auto known = std::find_if(result.begin(), result.end(), [&](const auto &item) { return item.first == name; });
        if (known != result.end())
            known->second = pair.second;
        else
            result.append({name, pair.second});
    }
    return result;
}

QString withQuery(QUrl url, const QList<std::pair<QString, QString>> &items)
{
    // A null query removes the "?" as well; an empty but non-null one would leave it dangling at
    // the end.
    if (items.isEmpty()) {
        url.setQuery(QString());
        return url.toString(QUrl::FullyEncoded);
    }
    QUrlQuery query;
    // The items are fully decoded, while QUrlQuery expects encoded input. Without this step a
    // value such as "a&b" would split into two parameters; encoded it travels as "a%26b".
    for (const auto &[name, value] : items)
        query.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(name)), QString::fromUtf8(QUrl::toPercentEncoding(value)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

// The match is case-sensitive, so callers lower the text first.
bool containsAny(const QString &text, std::initializer_list<const char16_t *> needles)
{
    for (const char16_t *needle : needles) {
        if (text.contains(QStringView(needle)))
            return true;
    }
    return false;
}

} // namespace

QString resolveUrl(const QString &text, const QString &base)
{
    const QString trimmed = text.trimmed();
    for (const char16_t *prefix : {u"http://", u"https://", u"data:", u"about:"}) {
        if (trimmed.startsWith(QStringView(prefix)))
            return trimmed;
    }
    // Exactly one slash joins a relative path to a base without a trailing one: "mod/1" and
    // "/mod/1" both give base + "/mod/1". Blank text would give base + "/", so callers that may
    // have none must check first.
    return trimmed.startsWith(u'/') ? base + trimmed : base + u'/' + trimmed;
}

QString downloadUrl(const QString &url)
{
    // An empty or malformed address is invalid here and comes back unchanged; runDownload() and
    // runShare() count on empty staying empty.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.path().contains(u"/pluginfile.php"))
        return url;
    QList<std::pair<QString, QString>> items = lastValuePerName(QUrlQuery(parsed));
    // An existing "forcedownload" keeps its value, even "0". Only a missing one is appended, after
    // the other parameters.
    if (std::none_of(items.begin(), items.end(), [](const auto &item) { return item.first == u"forcedownload"; }))
        items.append({QStringLiteral("forcedownload"), QStringLiteral("1")});
    return withQuery(parsed, items);
}

QString viewUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.path().contains(u"/pluginfile.php"))
        return url;
    QList<std::pair<QString, QString>> items = lastValuePerName(QUrlQuery(parsed));
    // With nothing removed, the original text is returned rather than a rebuilt one, so its
    // encoding and repeated parameters stay untouched.
    if (items.removeIf([](const auto &item) { return item.first == u"forcedownload"; }) == 0)
        return url;
    return withQuery(parsed, items);
}

QString studySourceUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.hasQuery())
        return url;
    QList<std::pair<QString, QString>> items = lastValuePerName(QUrlQuery(parsed));
    // Only names are compared, never values. If all parameters go, withQuery() drops the query
    // altogether: "a.pdf?Token=x" becomes "a.pdf".
    items.removeIf([](const auto &item) {
        const QString name = item.first.toLower();
        return name == u"token" || name == u"wstoken" || name == u"sesskey" || name == u"access_token";
    });
    return withQuery(parsed, items);
}

QString suggestedFileName(const QString &url, const QString &title)
{
    const QUrl parsed(url);
    const QString path = parsed.path(QUrl::FullyEncoded);
    // The segment is cut from the still encoded path, so an escaped slash within a name is not
    // taken for a separator. A path without any slash is used whole, since lastIndexOf() gives -1
    // and the cut then starts at 0.
    const QString segment = decodeWellFormedPercentEscapes(path.mid(path.lastIndexOf(u'/') + 1)).trimmed();
    // Any dot counts as naming a file, so "view.php" is accepted too. For "/course/7" the title
    // decides: "Notes.pdf" is used, "Week 1" gives "".
    if (segment.contains(u'.'))
        return segment;
    const QString trimmedTitle = title.trimmed();
    return trimmedTitle.contains(u'.') ? trimmedTitle : QString();
}

bool namesDocument(const QString &title, const QString &actionUrl)
{
    // The space keeps a match from spanning the end of the title and the start of the address.
    // Matches count anywhere in the text, not just at its end.
    const QString text = (title + u' ' + actionUrl).toLower();
    return containsAny(text, {u".pdf", u".ppt", u".pptx", u".doc", u".docx", u".xls", u".xlsx", u"/pluginfile.php"});
}

bool supportsStudyMode(const QString &title, const QString &actionUrl)
{
    const QString text = (title + u' ' + actionUrl).toLower();
    // Narrower than namesDocument(): "slides.ppt" gets file actions but no study mode, while
    // "slides.pptx" gets both.
    return containsAny(text, {u".pdf", u".pptx"});
}

} // namespace web_mirror

namespace {

const QString kPreparing = QStringLiteral("正在准备下载，请稍候…");
const QString kNoDownloadUrl = QStringLiteral("当前资源没有可用的下载地址。");
const QString kDownloadRetry = QStringLiteral("下载失败，请稍后重试。");
const QString kShareFailed = QStringLiteral("分享文件失败，请稍后重试。");
const QString kStudyWindowFailed = QStringLiteral("学业窗口暂时无法打开，请重试。");

// Needs a non-null pointer, as rethrowing a null one is undefined; request() calls it only after
// catching something. FormatError comes first so that its own message is used.
QString failureTextOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("官网页面加载失败");
    }
}

// Gives the study mode callback a task to return once the page is gone, since both outcomes there
// must have the same type.
QCoro::Task<> nothingToOpen()
{
    co_return;
}

const NativeActions &defaultNativeActions()
{
    static const NativeActions actions;
    return actions;
}

} // namespace

// ---- Panel ------------------------------------------------------------------------

MirrorWebViewPanelState::MirrorWebViewPanelState(QObject *parent)
    : QObject(parent), m_controller(new NativeMirrorWebViewController(this))
{
}

// Ending the lifetime makes a suspended request() stop at its guard instead of writing to a
// destroyed panel.
MirrorWebViewPanelState::~MirrorWebViewPanelState()
{
    m_lifetime.end();
}

// Changing the session does not request a new snapshot by itself; the one already held stays until
// reload().
void MirrorWebViewPanelState::setSessionController(AppSessionController *session)
{
    if (session == m_session)
        return;
    m_session = session;
    Q_EMIT optionsChanged();
}

void MirrorWebViewPanelState::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    m_url = url;
    // Both signals are needed: `url` notifies through optionsChanged, while `resolvedUrl` and
    // `viewKey`, which derive from it, notify through changed.
    Q_EMIT optionsChanged();
    Q_EMIT changed();
}

QString MirrorWebViewPanelState::resolvedUrl() const
{
    // Empty until a snapshot has arrived, because the base address comes from it and not from the
    // session.
    return m_snapshot ? web_mirror::resolveUrl(m_url, m_snapshot->baseUrl()) : QString();
}

void MirrorWebViewPanelState::componentComplete()
{
    m_completed = true;
    // The first request waits for completion so that QML has already set the session; started
    // earlier, it would fail for want of one.
    startDetached(request(++m_request), lcApp, "request");
}

void MirrorWebViewPanelState::reload()
{
    // The count is part of viewKey, so the key differs after a reload even when the address is the
    // same: "…#0" becomes "…#1".
    ++m_reloadCount;
    startDetached(request(++m_request), lcApp, "request");
}

QCoro::Task<> MirrorWebViewPanelState::request(quint64 token)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // The old result is cleared and announced before suspending, so a reload shows as loading and
    // not as the previous page or failure.
    m_loading = true;
    m_failureText.clear();
    m_snapshot.reset();
    Q_EMIT changed();
    WebSessionSnapshotPtr snapshot;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that a missing session takes the same path as a failed
        // preparation.
        if (!m_session)
            throw FormatError(QStringLiteral("官网页面加载失败"));
        snapshot = co_await m_session->prepareWebSession();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the most recent request is shown.
    if (!alive || token != m_request)
        co_return;
    m_loading = false;
    m_snapshot = snapshot;
    // A null snapshot without an exception also counts as a failure; otherwise the panel would
    // stop loading with nothing to show or explain.
    if (failure)
        m_failureText = failureTextOf(failure);
    else if (!snapshot)
        m_failureText = QStringLiteral("官网页面加载失败");
    Q_EMIT changed();
}

// ---- Page -------------------------------------------------------------------------

WebMirrorPageState::WebMirrorPageState(QObject *parent)
    : QObject(parent), m_shareChannel(nativeMethodChannel(kNativeActionsChannel)),
      m_openStudy([](AssistantStudyDocument document) {
          return StudyWindowManager::open(std::move(document), MultiWindow::instance());
      })
{
}

WebMirrorPageState::~WebMirrorPageState()
{
    // Closing here covers a page destroyed without close() having been called; a second call does
    // nothing.
    close();
    m_lifetime.end();
}

void WebMirrorPageState::setSessionController(AppSessionController *session)
{
    if (session == m_session)
        return;
    m_session = session;
    // The session supplies the base address, so `fileActionsShown`, which looks at the resolved
    // address, can change with it.
    Q_EMIT optionsChanged();
}

void WebMirrorPageState::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    Q_EMIT optionsChanged();
}

void WebMirrorPageState::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    m_url = url;
    Q_EMIT optionsChanged();
}

void WebMirrorPageState::setShowFileActions(bool show)
{
    if (show == m_showFileActions)
        return;
    m_showFileActions = show;
    Q_EMIT optionsChanged();
}

void WebMirrorPageState::setActionUrl(const QString &url)
{
    if (url == m_actionUrl)
        return;
    m_actionUrl = url;
    Q_EMIT optionsChanged();
}

void WebMirrorPageState::setPage(QQuickItem *page)
{
    if (page == m_page)
        return;
    m_page = page;
    Q_EMIT optionsChanged();
    // The page item may be set before or after completion; resolveScope() returns early until both
    // are there, so whichever comes last does the work.
    resolveScope();
}

QString WebMirrorPageState::resolveUrl(const QString &text) const
{
    // Blank text must stay empty. Resolved, it would become the site's root, and the empty checks
    // before downloading and sharing would never apply.
    if (text.trimmed().isEmpty())
        return QString();
    const QString base = m_session ? m_session->moodleClient().baseUrl() : QString();
    return web_mirror::resolveUrl(text, base);
}

QString WebMirrorPageState::resolvedActionUrl() const
{
    // The action address wins when given; otherwise the file actions work on the page's own
    // address.
    return m_actionUrl.trimmed().isEmpty() ? resolveUrl(m_url) : resolveUrl(m_actionUrl);
}

bool WebMirrorPageState::fileActionsShown() const
{
    return m_showFileActions || web_mirror::namesDocument(m_title, resolvedActionUrl());
}

void WebMirrorPageState::componentComplete()
{
    m_completed = true;
    resolveScope();
}

// Safe to repeat: it runs on completion, on a new page item and on scope changes, and fills in
// only what is still missing.
void WebMirrorPageState::resolveScope()
{
    if (!m_completed || m_closed || !m_page)
        return;
    // Looked up again whenever the scope above the page changes.
    if (auto *attached = qobject_cast<AssistantContextScopeAttached *>(
            qmlAttachedPropertiesObject<AssistantContextScope>(m_page.data(), true)))
        connect(attached, &AssistantContextScopeAttached::valuesChanged, this, &WebMirrorPageState::resolveScope,
                Qt::UniqueConnection);
    if (!m_studyMode)
        m_studyMode = AssistantContextScope::maybeStudyModeControllerOf(m_page);
    if (m_registration)
        return;
    AssistantContextCoordinator *coordinator = AssistantContextScope::maybeOf(m_page);
    if (!coordinator)
        return;
    AssistantContextContribution contribution;
    WebMirrorPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Title and address are read when the assistant asks, not when the contribution is registered,
    // so later changes are reflected. The guard covers calls made after this object is gone.
    contribution.currentPage = [self, alive]() -> std::optional<AssistantCurrentPageContext> {
        if (!alive)
            return std::nullopt;
        return AssistantCurrentPageContext{QStringLiteral("course"), self->m_title, self->resolvedActionUrl(),
                                           self->m_title};
    };
    m_registration = coordinator->registerContribution(std::move(contribution));
}

void WebMirrorPageState::close()
{
    if (m_closed)
        return;
    // Set before the rest, so that shown() is already false and resolveScope() cannot register
    // again while the page is being taken down.
    m_closed = true;
    if (m_studyMode)
        m_studyMode->deactivate(this);
    if (m_registration) {
        m_registration->dispose();
        m_registration.reset();
    }
}

void WebMirrorPageState::notice(const QString &text, std::chrono::milliseconds duration)
{
    if (m_page)
        ZuviNoticeMessenger::showSnackBar(m_page, ZuviMessageRequest{ZuviMessageContent::text(text), duration});
}

// Failures become an empty header, so the transfer still goes ahead without cookies. The address
// is taken by value because the coroutine may outlive the caller's string, and no member is
// touched after the suspension, so no guard is needed.
QCoro::Task<WebSessionCookieHeader> WebMirrorPageState::loadCookieHeader(QString url)
{
    try {
        if (!m_session)
            co_return WebSessionCookieHeader{};
        const WebSessionSnapshotPtr snapshot = co_await m_session->prepareWebSession();
        co_return snapshot ? snapshot->cookieHeaderFor(url) : WebSessionCookieHeader{};
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("reading the web session cookies"), QtInfoMsg);
        co_return WebSessionCookieHeader{};
    }
}

void WebMirrorPageState::download()
{
    startDetached(runDownload(), lcApp, "runDownload");
}

QCoro::Task<> WebMirrorPageState::runDownload()
{
    // One download at a time; a further call is ignored until the flag is cleared at the end.
    if (m_downloading)
        co_return;
    const QString url = web_mirror::downloadUrl(resolvedActionUrl());
    if (url.isEmpty()) {
        notice(kNoDownloadUrl);
        co_return;
    }
    const Lifetime::Guard alive = m_lifetime.guard();
    m_downloading = true;
    Q_EMIT changed();
    if (m_page) {
        ZuviNoticeMessenger::hideCurrentSnackBar(m_page);
        // Stays up long enough to cover a slow transfer; the result below hides it and takes its
        // place.
        notice(kPreparing, std::chrono::seconds(60));
    }
    const QString fileName = web_mirror::suggestedFileName(url, m_title);
    const WebSessionCookieHeader cookie = co_await loadCookieHeader(url);
    if (!alive)
        co_return;
    // Injected actions are not owned here and must outlive the transfer, as the reference is used
    // across the suspension.
    const NativeActions &actions = m_actions ? *m_actions : defaultNativeActions();
    std::optional<QString> message;
    try {
        const QString saved = co_await actions.downloadFile(url, cookie.header, cookie.origin, fileName, m_title);
        if (!alive)
            co_return;
        const QString name = downloadedFileDisplayName(saved, fileName);
        message = name.isEmpty() ? QStringLiteral("下载完成。") : QStringLiteral("下载完成：") + name;
    } catch (const PlatformError &error) {
        logCurrentFailure(lcSession, QStringLiteral("a download from an official page"));
        const QString text = error.message().trimmed();
        message = text.isEmpty() ? kDownloadRetry : QStringLiteral("下载失败：") + text;
    } catch (const FormatError &error) {
        logCurrentFailure(lcSession, QStringLiteral("a download from an official page"));
        // A refusal of the input is a complete sentence for the user; the
        // progress notice must not stay up for its minute.
        message = QStringLiteral("下载失败：") + error.message().trimmed();
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("a download from an official page"));
        message = kDownloadRetry;
    }
    // Failures reach this point without having passed the check inside the try, so the guard is
    // tested once more.
    if (!alive)
        co_return;
    // Asks only for the page item, not shown(), so the outcome is still reported after close()
    // while the item exists.
    if (m_page && message) {
        ZuviNoticeMessenger::hideCurrentSnackBar(m_page);
        notice(*message);
    }
    if (shown()) {
        m_downloading = false;
        Q_EMIT changed();
    }
}

void WebMirrorPageState::share()
{
    startDetached(runShare(), lcApp, "runShare");
}

QCoro::Task<> WebMirrorPageState::runShare()
{
    const QString url = web_mirror::downloadUrl(resolvedActionUrl());
    if (url.isEmpty())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString fileName = web_mirror::suggestedFileName(url, m_title);
    const WebSessionCookieHeader cookie = co_await loadCookieHeader(url);
    if (!alive)
        co_return;
    QVariantMap arguments{{QStringLiteral("url"), url},
                          {QStringLiteral("filename"), fileName},
                          {QStringLiteral("title"), m_title}};
    // Cookie arguments are left out when empty, rather than sent as empty strings.
    if (!cookie.header.isEmpty())
        arguments.insert(QStringLiteral("cookieHeader"), cookie.header);
    if (!cookie.origin.isEmpty())
        arguments.insert(QStringLiteral("cookieOrigin"), cookie.origin);
    // A copy of the pointer keeps the channel alive through the call, even if the page is
    // destroyed or the channel replaced meanwhile.
    const std::shared_ptr<NativeMethodChannel> channel = m_shareChannel;
    try {
        co_await channel->invokeMethod(QStringLiteral("shareFile"), arguments);
    } catch (const PlatformError &) {
        logCurrentFailure(lcPlatform, QStringLiteral("sharing an official page"));
        if (alive && shown())
            notice(kShareFailed);
    } catch (const NativeChannelMissingHandler &) {
        // No native side for sharing on this system: nothing to say.
    }
}

void WebMirrorPageState::bodyWidthChanged(double width)
{
    if (!shown() || !m_studyMode)
        return;
    WebMirrorPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // At 1280 wide "notes.pdf" activates study mode; at 1099, or with "notes.doc" at any width, it
    // is deactivated.
    if (width >= 1100 && web_mirror::supportsStudyMode(m_title, resolvedActionUrl())) {
        runAfterFrame(m_page, [self, alive] {
            // The state is tested again because the page may have closed, or the controller gone,
            // before the frame ended.
            if (!alive || !self->shown() || !self->m_studyMode)
                return;
            // The callback is a plain function returning a task, not a coroutine itself, so no
            // coroutine depends on its captures. It opens the window whether or not one was opened
            // before.
            self->m_studyMode->activate(self, quintptr(self), [self, alive]() -> QCoro::Task<> {
                return alive ? self->openStudyWindow() : nothingToOpen();
            });
            if (!self->m_studyWindowOpened) {
                // Set before the opening starts, since layouts keep arriving while it is pending
                // and each would otherwise open another window.
                self->m_studyWindowOpened = true;
                Q_EMIT self->changed();
                startDetached(self->openStudyWindow(), lcApp, "openStudyWindow");
            }
        });
    } else {
        runAfterFrame(m_page, [self, alive] {
            if (alive && self->shown() && self->m_studyMode)
                self->m_studyMode->deactivate(self);
        });
    }
}

QCoro::Task<> WebMirrorPageState::openStudyWindow()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // With "/pluginfile.php/9/a.pdf?token=T" the download step adds "forcedownload=1" and the
    // study step removes the token, leaving only "forcedownload=1". The key below is hashed from
    // that, so it stays the same for a document when its token changes.
    const QString source = web_mirror::studySourceUrl(web_mirror::downloadUrl(resolvedActionUrl()));
    const QString key =
        QString::fromLatin1(QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Sha256).toHex());
    // Copied so that the function object outlives the suspension, even if the member is replaced
    // or destroyed.
    const StudyWindowOpener opener = m_openStudy;
    try {
        co_await opener(AssistantStudyDocument{key, m_title, source});
    } catch (...) {
        logCurrentFailure(lcStudy, QStringLiteral("opening the study window"));
        if (!alive)
            co_return;
        // Clearing the flag lets the next wide layout try again.
        m_studyWindowOpened = false;
        Q_EMIT changed();
        if (shown())
            notice(kStudyWindowFailed);
    }
}

} // namespace velmira
