/*
 * Shows a web page in an embedded browser that starts out with a session's cookies. Property
 * changes reach the core, which has the view logic pass the cookies to the engine's store; only
 * then is the browser reported ready, and the QML side attaches its view. After that, load events
 * drive the spinner and the retries, main-frame navigations are checked against the session's
 * origins, and cookies are read back when a load stops. A controller reaches the browser through
 * operations the logic lends it, and each accepted download is followed by an object of its own.
 */
#include "widgets/native_mirror_webview.h"

#include "core/async_outcome.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/url_origin.h"
#include "platform/browser_cookie_stores.h"
#include "platform/known_folders.h"
#include "platform/web_engine_runtime.h"
#include "services/native_actions.h"
#include "services/native_file_names.h"
#include "services/web_cookie.h"
#include "widgets/zuvi_notice.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimeZone>
#include <QVariantMap>

namespace velmira {

namespace {

// Chromium's net error for a load that was aborted (a refused navigation, a
// stop): the cancelled kind, never a failure to retry.
constexpr int kNetErrorAborted = -3;

// The functions are taken by value because the coroutine outlives the call; the clock is a
// reference and must outlive the delay. Whether the action is still wanted is asked after the
// delay, so an outdated timer wakes up and does nothing.
QCoro::Task<> runAfter(Clock &clock, std::chrono::milliseconds delay, std::function<bool()> stillWanted,
                       std::function<void()> action)
{
    co_await clock.delay(delay);
    if (stillWanted())
        action();
}

QCoro::Task<QVariant> nullResult()
{
    co_return QVariant();
}

QCoro::Task<> nothingToDo()
{
    co_return;
}

bool sameDocument(const QString &a, const QString &b)
{
    // "/mail/" and "/mail/../mail" both reduce to "/mail" and match, while a different query or
    // fragment still makes another document. An empty address is invalid and matches nothing.
    const auto options = QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
    const QUrl left(a);
    const QUrl right(b);
    return left.isValid() && right.isValid() && left.adjusted(options) == right.adjusted(options);
}

} // namespace

// ---- Login-code answer ---------------------------------------------------------

NativeLoginCodeActionResult NativeLoginCodeActionResult::tryParse(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap map = value.toMap();
    // Only a real boolean counts: the text "true" or the number 1 reads as false, and so does a
    // missing key.
    const auto isTrue = [&](const QString &key) {
        const QVariant entry = map.value(key);
        return entry.typeId() == QMetaType::Bool && entry.toBool();
    };
    return {isTrue(QStringLiteral("saved")), isTrue(QStringLiteral("openedWechat"))};
}

// ---- Controller -----------------------------------------------------------------

QCoro::Task<> NativeMirrorWebViewController::reload()
{
    if (m_attachment && m_operations.reload)
        m_operations.reload();
    co_return;
}

QCoro::Task<bool> NativeMirrorWebViewController::goBack()
{
    if (!m_attachment || !m_operations.goBack)
        co_return false;
    // Copied into the coroutine's frame, because a detach during the wait clears m_operations and
    // would destroy the function, with its captures, while it is still running.
    const std::function<QCoro::Task<bool>()> operation = m_operations.goBack;
    co_return co_await operation();
}

QCoro::Task<> NativeMirrorWebViewController::clearSiteData()
{
    if (!m_attachment || !m_operations.clearSiteData)
        co_return;
    const std::function<QCoro::Task<>()> operation = m_operations.clearSiteData;
    co_await operation();
}

QCoro::Task<QVariant> NativeMirrorWebViewController::evaluateJavascript(QString source)
{
    if (!m_attachment || !m_operations.evaluateJavascript)
        co_return QVariant();
    const std::function<QCoro::Task<QVariant>(QString)> operation = m_operations.evaluateJavascript;
    co_return co_await operation(std::move(source));
}

QCoro::Task<NativeLoginCodeActionResult> NativeMirrorWebViewController::saveLoginCodeAndOpenWechat()
{
    co_return NativeLoginCodeActionResult{};
}

void NativeMirrorWebViewController::reloadBrowser()
{
    startDetached(reload(), lcApp, "reload");
}

// A new attachment replaces the current one without a detach in between, and the signal is sent
// only when there was none before. The returned number is the caller's proof of ownership for
// detachDesktop.
quint64 NativeMirrorWebViewController::attachDesktop(Operations operations)
{
    const bool was = isAttached();
    m_operations = std::move(operations);
    m_attachment = ++m_nextAttachment;
    if (!was)
        Q_EMIT attachedChanged();
    return m_attachment;
}

void NativeMirrorWebViewController::detachDesktop(quint64 attachment)
{
    // A view that lost the controller to another still holds its old number: with 2 attached, a
    // detach of 1 changes nothing. Zero stands for no attachment.
    if (attachment == 0 || attachment != m_attachment)
        return;
    m_operations = {};
    m_attachment = 0;
    Q_EMIT attachedChanged();
}

// ---- View logic -----------------------------------------------------------------

NativeMirrorWebViewLogic::NativeMirrorWebViewLogic(StoreOf stores, Clock &clock)
    : m_stores(std::move(stores)), m_clock(clock)
{
}

NativeMirrorWebViewLogic::~NativeMirrorWebViewLogic()
{
    goAway();
    // Waiting timers and the operations lent to the controller hold guards on this lifetime and
    // test them before they touch the object.
    m_lifetime.end();
}

BrowserCookieStore &NativeMirrorWebViewLogic::store() const
{
    // Without a session this asks for the store that is not ephemeral.
    return m_stores(m_session && m_session->useEphemeralSession());
}

void NativeMirrorWebViewLogic::notify()
{
    if (changed)
        changed();
}

void NativeMirrorWebViewLogic::setController(NativeMirrorWebViewController *controller)
{
    if (controller == m_controller)
        return;
    // The old controller has to be released with the old number before both fields are
    // overwritten. The new one is attached here only if a browser exists; otherwise browserCreated
    // does it.
    if (m_controller)
        m_controller->detachDesktop(m_attachment);
    m_attachment = 0;
    m_controller = controller;
    if (m_browser)
        attachController();
}

QString NativeMirrorWebViewLogic::browserIdentity() const
{
    return QStringLiteral("desktop-in-app-browser-%1-%2").arg(m_initialUrl).arg(m_build);
}

void NativeMirrorWebViewLogic::show(const QString &initialUrl, WebSessionSnapshotPtr session)
{
    // The same address with the same session is no change, so a repeated call does not restart the
    // page.
    if (m_shown && initialUrl == m_initialUrl && session == m_session)
        return;
    // When one page replaces another, its retries and its pending timer must go, or an error of
    // the old page would show up over the new one.
    if (m_shown) {
        m_retryCount = 0;
        m_errorScheduled = false;
        m_loading = true;
        m_showError = false;
        cancelTimer();
    }
    m_shown = true;
    m_initialUrl = initialUrl;
    m_session = std::move(session);
    // The number is part of browserIdentity, so an unchanged address with a new session still asks
    // for another browser.
    ++m_build;
    m_area = Area::handingOver;
    runHandOver();
    // The hand-over has run to its end by now, so listeners hear of its outcome, browser or
    // failed, and not of the step before.
    notify();
}

void NativeMirrorWebViewLogic::runHandOver()
{
    // The store answers no set, so the hand-over is over once every cookie
    // was passed in; the browser is created only after that.
    try {
        if (m_session) {
            BrowserCookieStore &target = store();
            for (const auto &[cookie, url] : handOverCookies(m_session->cookies()))
                target.setCookie(cookie, url);
        }
        // Also reached without a session, when there are no cookies to pass in.
        m_area = Area::browser;
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("handing over the web session"));
        m_area = Area::failed;
    }
}

void NativeMirrorWebViewLogic::goAway()
{
    // Makes a second call harmless: the core's destructor calls this, and the destructor of the
    // logic calls it again.
    if (!m_shown)
        return;
    m_shown = false;
    cancelTimer();
    if (m_controller)
        m_controller->detachDesktop(m_attachment);
    m_attachment = 0;
    // Only an ephemeral session has its cookies taken out again; those of a lasting session stay
    // in the store for the next view.
    if (m_session && m_session->useEphemeralSession())
        deleteSessionCookies();
}

void NativeMirrorWebViewLogic::attachController()
{
    if (!m_controller)
        return;
    NativeMirrorWebViewController::Operations operations;
    // The controller may keep the operations longer than this object lives, so each lambda tests
    // the guard before it uses the captured pointer.
    const Lifetime::Guard alive = m_lifetime.guard();
    operations.reload = [this, alive] {
        if (alive && m_browser)
            m_browser->reload();
    };
    operations.goBack = [this, alive]() -> QCoro::Task<bool> {
        if (!alive || !m_browser || !m_browser->canGoBack())
            co_return false;
        m_browser->goBack();
        co_return true;
    };
    operations.clearSiteData = [this, alive]() -> QCoro::Task<> {
        // Not a coroutine itself: it passes on the task of the member function, or a finished one
        // when the logic is gone.
        return alive ? clearSiteData() : nothingToDo();
    };
    operations.evaluateJavascript = [this, alive](QString source) -> QCoro::Task<QVariant> {
        return alive && m_browser ? m_browser->evaluateJavascript(std::move(source)) : nullResult();
    };
    m_attachment = m_controller->attachDesktop(std::move(operations));
}

void NativeMirrorWebViewLogic::browserCreated(MirrorBrowser *browser)
{
    m_browser = browser;
    // Attaching waits for the browser, so the controller does not report itself attached while
    // there is nothing to operate.
    attachController();
}

void NativeMirrorWebViewLogic::browserDestroyed(MirrorBrowser *browser)
{
    // A browser that was already replaced may report its end late and must not clear its
    // successor.
    if (m_browser != browser)
        return;
    // The controller stays attached. Until another browser arrives its operations find none, so
    // goBack answers false and a script answers a null value.
    m_browser = nullptr;
}

void NativeMirrorWebViewLogic::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    cancelTimer();
    // Read after cancelTimer, so that it belongs to this action. The delay is not interrupted by
    // anything; when it ends, the action runs only if the logic is alive and this token is still
    // the current one.
    const quint64 token = m_timerToken;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached(runAfter(m_clock, delay, [this, alive, token] { return alive && token == m_timerToken; },
                         std::move(action)), lcApp, "runAfter");
}

void NativeMirrorWebViewLogic::loadStarted()
{
    cancelTimer();
    if (!m_shown)
        return;
    m_loading = true;
    m_showError = false;
    // Lets a failure of the new load schedule again. The retry count is left alone on purpose of
    // the limit: a reload also starts a load, and clearing the count here would retry forever.
    m_errorScheduled = false;
    notify();
}

void NativeMirrorWebViewLogic::loadStopped(const QString &pageUrl)
{
    // A failed load arrives here too, right after errorReceived. The scheduled error then keeps
    // the spinner and the retry count as they are, so the failure does not pass for a success. A
    // cancelled load schedules nothing and ends as a normal stop.
    if (!m_errorScheduled && m_shown) {
        cancelTimer();
        m_loading = false;
        m_showError = false;
        m_retryCount = 0;
        notify();
    }
    // Done after a failed load as well, since a response may have set cookies before the failure.
    publishCookies(pageUrl);
}

void NativeMirrorWebViewLogic::errorReceived(bool mainFrame, bool cancelled)
{
    // A broken subframe leaves the page usable, and a cancelled load was ended deliberately, so
    // neither leads to a retry.
    if (!mainFrame || cancelled || !m_shown)
        return;
    scheduleLoadError();
}

void NativeMirrorWebViewLogic::scheduleLoadError()
{
    // Further errors of the same load are ignored until loadStarted clears the flag; otherwise one
    // failure could use up several retries.
    if (m_errorScheduled)
        return;
    m_errorScheduled = true;
    cancelTimer();
    // From a count of 0, the first failure reloads after 350 ms, the second after 900 ms, and the
    // third finds the count at 2 and shows the error after 500 ms. A load that starts within those
    // 500 ms cancels the message.
    if (m_retryCount >= 2) {
        schedule(std::chrono::milliseconds(500), [this] {
            if (!m_shown)
                return;
            m_loading = false;
            m_showError = true;
            notify();
        });
        return;
    }
    const int previous = m_retryCount++;
    schedule(std::chrono::milliseconds(previous == 0 ? 350 : 900), [this] { retryCurrentLoad(); });
}

void NativeMirrorWebViewLogic::retryCurrentLoad()
{
    if (!m_shown)
        return;
    // Without a browser no load event would follow to end the spinner, so the error is shown at
    // once.
    if (!m_browser) {
        showLoadErrorImmediately();
        return;
    }
    try {
        m_browser->reload();
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("reloading a mirrored page"));
        showLoadErrorImmediately();
    }
}

void NativeMirrorWebViewLogic::showLoadErrorImmediately()
{
    cancelTimer();
    if (!m_shown)
        return;
    m_loading = false;
    m_showError = true;
    notify();
}

// The checks run from the cheapest to the widest: subframes pass, an empty address is refused
// silently, the start page passes even if its origin is not on the list, and then the session's
// origins and the external setting decide. Only a refusal at that last stage is reported through
// navigationBlocked.
bool NativeMirrorWebViewLogic::decideNavigation(const QString &url, bool mainFrame)
{
    if (!mainFrame)
        return true;
    if (url.isEmpty())
        return false;
    // The engine reports the view's own load of its start page (a data:
    // document included) as a navigation like any other.
    if (sameDocument(url, m_initialUrl))
        return true;
    const QStringList origins = m_session ? m_session->allowedOrigins() : QStringList();
    if (allowsMainFrameUrl(url, origins, m_allowExternal))
        return true;
    if (navigationBlocked)
        navigationBlocked(url);
    return false;
}

bool NativeMirrorWebViewLogic::allowsMainFrameUrl(const QString &url, const QStringList &allowedOrigins,
                                                  bool allowExternalHttpsNavigation)
{
    // A listed origin is enough on its own, whatever the external setting says.
    for (const QString &origin : allowedOrigins) {
        if (urlsHaveSameOrigin(url, origin))
            return true;
    }
    if (!allowExternalHttpsNavigation)
        return false;
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // The external setting admits both http and https, but only with a host and without a user
    // name or password in the address. Other schemes, such as file or data, end here as refused.
    return parsed.isValid() && (scheme == u"https" || scheme == u"http") && !parsed.host().isEmpty()
           && parsed.userInfo().isEmpty();
}

// Pairs each cookie with the address it is set for. Setting and deleting both use these pairs, so
// a deletion names the same cookie and address as the hand-over did.
QList<std::pair<QNetworkCookie, QUrl>> NativeMirrorWebViewLogic::handOverCookies(const QList<WebSessionCookie> &cookies)
{
    QList<std::pair<QNetworkCookie, QUrl>> result;
    for (const WebSessionCookie &cookie : cookies) {
        // A secure cookie for ".mail.example" with the path "/inbox" gets an https address with
        // the host "mail.example" and that path: the leading dot is no part of a host name.
        const QString host = cookie.domain.startsWith(u'.') ? cookie.domain.mid(1) : cookie.domain;
        const QUrl url((cookie.secure ? QStringLiteral("https") : QStringLiteral("http")) + QStringLiteral("://") + host
                       + cookie.path);
        QNetworkCookie browser(cookie.name.toUtf8(), cookie.value.toUtf8());
        browser.setPath(cookie.path);
        // A host-only cookie goes without a domain, and the store then ties it to the host of the
        // address. With a domain set, subdomains would receive it too.
        if (!cookie.hostOnly)
            browser.setDomain(cookie.domain);
        // A cookie without an expiry stays a session cookie.
        if (cookie.expiresAt)
            browser.setExpirationDate(QDateTime::fromMSecsSinceEpoch(cookie.expiresAt->millis(), Qt::UTC));
        browser.setSecure(cookie.secure);
        browser.setHttpOnly(cookie.httpOnly);
        // A missing or unknown value matches no branch and leaves the policy at its default.
        const QString sameSite = cookie.sameSite.value_or(QString()).toLower();
        if (sameSite == u"lax")
            browser.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
        else if (sameSite == u"strict")
            browser.setSameSitePolicy(QNetworkCookie::SameSite::Strict);
        else if (sameSite == u"none")
            browser.setSameSitePolicy(QNetworkCookie::SameSite::None);
        result.append({browser, url});
    }
    return result;
}

// The store holds the cookies of many sites; this keeps those that apply to the page, judged by
// host, scheme, path and expiry, and turns them back into session cookies.
QList<WebSessionCookie> NativeMirrorWebViewLogic::readBack(const QList<QNetworkCookie> &stored, const QUrl &pageUrl,
                                                           Instant now)
{
    const QString host = pageUrl.host().toLower();
    const bool https = pageUrl.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
    QList<WebSessionCookie> result;
    for (const QNetworkCookie &cookie : stored) {
        // The engine reports a host-only cookie with the bare host and a
        // domain cookie with a leading dot: the bare host means no domain.
        const QString reported = cookie.domain().trimmed().toLower();
        const bool hostOnly = reported.isEmpty() || !reported.startsWith(u'.');
        const QString domain = hostOnly ? host : reported;
        const QString bare = domain.startsWith(u'.') ? domain.mid(1) : domain;
        // A bare domain has to equal the page's host, while an empty one is taken as that host. A
        // dotted domain goes to the domain rule without its dot.
        if (hostOnly ? (!reported.isEmpty() && reported != host) : !cookie_rules::domainMatches(host, bare))
            continue;
        if (cookie.isSecure() && !https)
            continue;
        const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
        if (!cookie_rules::pathMatches(pageUrl.path(), path))
            continue;
        // A session cookie has no date to compare, so it skips this test. An expiry equal to the
        // present moment already counts as past.
        if (!cookie.isSessionCookie() && Instant::fromDateTime(cookie.expirationDate()).micros() <= now.micros())
            continue;
        WebSessionCookie read;
        read.name = QString::fromUtf8(cookie.name());
        read.value = QString::fromUtf8(cookie.value());
        read.path = path;
        read.domain = domain;
        read.hostOnly = hostOnly;
        read.secure = cookie.isSecure();
        read.httpOnly = cookie.isHttpOnly();
        // The reverse of the mapping in handOverCookies; the default policy leaves the field
        // unset.
        switch (cookie.sameSitePolicy()) {
        case QNetworkCookie::SameSite::Lax: read.sameSite = QStringLiteral("lax"); break;
        case QNetworkCookie::SameSite::Strict: read.sameSite = QStringLiteral("strict"); break;
        case QNetworkCookie::SameSite::None: read.sameSite = QStringLiteral("none"); break;
        default: break;
        }
        if (!cookie.isSessionCookie())
            read.expiresAt = Instant::fromDateTime(cookie.expirationDate());
        result.append(read);
    }
    return result;
}

void NativeMirrorWebViewLogic::publishCookies(const QString &pageUrl)
{
    // Without a listener the store is not even read. The session has to be tested before its
    // origins are used, and the page must pass the same rule as a main-frame navigation.
    if (pageUrl.isEmpty() || !cookiesPublished || !m_session
        || !allowsMainFrameUrl(pageUrl, m_session->allowedOrigins(), m_allowExternal))
        return;
    const QList<WebSessionCookie> cookies = readBack(store().cookies(), QUrl(pageUrl), m_clock.now());
    // A listener is not handed an empty list, so it cannot take one for a cleared session.
    if (cookies.isEmpty())
        return;
    // A copy, because the receiver may switch publishing off during the call, which empties the
    // member that is being run.
    const std::function<QCoro::Task<>(QList<WebSessionCookie>)> publish = cookiesPublished;
    startDetached(publish(cookies), lcApp, "publish");
}

QCoro::Task<> NativeMirrorWebViewLogic::clearSiteData()
{
    if (m_browser)
        m_browser->clearCache();
    // Covers the cookies that were handed over; those the pages set themselves are found below by
    // their domain.
    deleteSessionCookies();
    if (!m_siteDataDomains.isEmpty()) {
        BrowserCookieStore &target = store();
        // The list is a snapshot, so deleting from the store does not disturb the loop.
        for (const QNetworkCookie &cookie : target.cookies()) {
            for (const QString &domain : m_siteDataDomains) {
                if (cookieDomainWithin(cookie.domain(), domain, domain)) {
                    target.deleteCookie(cookie, cookieUrl(cookie));
                    // One matching domain is enough: a cookie that falls under two of them is
                    // deleted once.
                    break;
                }
            }
        }
    }
    co_return;
}

void NativeMirrorWebViewLogic::deleteSessionCookies()
{
    if (!m_session)
        return;
    BrowserCookieStore &target = store();
    for (const auto &[cookie, url] : handOverCookies(m_session->cookies()))
        target.deleteCookie(cookie, url);
}

// ---- Downloads -------------------------------------------------------------------

namespace {

// The states of the engine's download request.
enum BrowserDownloadState { requested = 0, inProgress = 1, completed = 2, cancelled = 3, interrupted = 4 };

// 2 to the power of 30, 1,073,741,824 bytes, which the message to the user calls 1 GB. The cast
// comes before the shift to keep the arithmetic in 64 bits.
constexpr qint64 kBrowserDownloadCap = qint64(1) << 30;

} // namespace

// One answer the browser turned into a download, from its acceptance to its
// end: the file goes into the Downloads folder (else documents) under the
// answer's own name, made safe and free, and the page says how it went as
// its download button does. It lives as long as the engine's request.
class BrowserDownload final : public QObject {
    Q_OBJECT

public:
    static void start(QObject *request, QQuickItem *anchor, const KnownFolders &folders)
    {
        // Not leaked: the request is its parent and deletes it.
        auto *download = new BrowserDownload(request, anchor);
        download->accept(folders);
    }

private:
    BrowserDownload(QObject *request, QQuickItem *anchor) : QObject(request), m_request(request), m_anchor(anchor) {}

    void accept(const KnownFolders &folders)
    {
        const QString name = safeDownloadFileName(downloadFileNameFor(m_request->property("suggestedFileName").toString(),
                                                                      m_request->property("mimeType").toString(),
                                                                      m_request->property("url").toUrl()));
        const std::optional<QString> downloads = folders.downloads();
        // The documents folder stands in only when the system names no Downloads folder, not when
        // creating that folder fails.
        const QString folder = downloads ? *downloads : folders.documents();
        if (folder.isEmpty() || !QDir().mkpath(folder)) {
            qCWarning(lcPlatform, "Cannot create the download folder %s", qUtf8Printable(folder));
            refuse(QStringLiteral("下载失败：无法访问本机文件目录。"));
            return;
        }
        const QString path = availableDownloadPath(folder, name);
        if (path.isEmpty()) {
            refuse(QStringLiteral("下载失败：下载目录中存在过多同名文件。"));
            return;
        }
        m_name = QFileInfo(path).fileName();
        // The engine takes the folder and the name only until the download is accepted, so both
        // are set before that call.
        m_request->setProperty("downloadDirectory", QDir::toNativeSeparators(folder));
        m_request->setProperty("downloadFileName", m_name);
        // The request is known here only as a QObject, so signals and slots are connected by name.
        // This happens before the acceptance so that even an immediate end is noticed.
        connect(m_request, SIGNAL(receivedBytesChanged()), this, SLOT(progressed()));
        connect(m_request, SIGNAL(isFinishedChanged()), this, SLOT(finished()));
        QMetaObject::invokeMethod(m_request, "accept");
        // Stays up to a minute, since the outcome replaces it as soon as finished runs.
        tell(QStringLiteral("正在准备下载，请稍候…"), std::chrono::seconds(60));
    }

    void refuse(const QString &message)
    {
        // Called before the signals are connected, so the cancellation does not reach finished and
        // the user sees only this message.
        QMetaObject::invokeMethod(m_request, "cancel");
        tell(message);
    }

    void tell(const QString &text, std::chrono::milliseconds duration = std::chrono::seconds(4))
    {
        // A page that has gone says nothing, as its download button does.
        if (!m_anchor || !m_anchor->window())
            return;
        // Takes the previous notice down first, or the outcome could wait behind the long one
        // about preparing.
        ZuviNoticeMessenger::hideCurrentSnackBar(m_anchor);
        ZuviNoticeMessenger::showSnackBar(m_anchor, ZuviMessageRequest{ZuviMessageContent::text(text), duration});
    }

private Q_SLOTS:
    void progressed()
    {
        // Exactly the cap is still allowed. The flag is set before the cancellation because
        // finished may run inside that call and picks its message by it; it also keeps later
        // progress from cancelling again.
        if (!m_tooLarge && m_request->property("receivedBytes").toLongLong() > kBrowserDownloadCap) {
            m_tooLarge = true;
            QMetaObject::invokeMethod(m_request, "cancel");
        }
    }

    void finished()
    {
        // The signal tells of a change, not of an end, so the property is asked. Once an outcome
        // was told, later signals are ignored.
        if (!m_request->property("isFinished").toBool() || m_told)
            return;
        m_told = true;
        const int state = m_request->property("state").toInt();
        if (state == completed)
            tell(QStringLiteral("下载完成：") + m_name);
        else if (m_tooLarge)
            tell(QStringLiteral("下载失败：文件超过桌面端 1 GB 下载上限。"));
        else
            tell(QStringLiteral("下载失败，请稍后重试。"));
    }

private:
    QObject *m_request;
    QPointer<QQuickItem> m_anchor;
    QString m_name;
    bool m_tooLarge = false;
    bool m_told = false;
};

// ---- QML side -------------------------------------------------------------------

class NativeMirrorWebViewCore::ViewBrowser final : public MirrorBrowser {
public:
    // The view belongs to QML and may vanish first; the guarded pointer then turns reloads and
    // steps back into no-ops.
    ViewBrowser(NativeMirrorWebViewCore &core, QObject *view) : m_core(core), m_view(view) {}

    QObject *view() const { return m_view.data(); }

    void reload() override
    {
        if (m_view)
            QMetaObject::invokeMethod(m_view, "reload");
    }
    bool canGoBack() const override { return m_view && m_view->property("canGoBack").toBool(); }
    void goBack() override
    {
        if (m_view)
            QMetaObject::invokeMethod(m_view, "goBack");
    }
    QCoro::Task<QVariant> evaluateJavascript(QString source) override
    {
        if (!m_view)
            co_return QVariant();
        AsyncOutcome<QVariant> outcome;
        const int id = ++m_core.m_nextScript;
        // Registered before the call into the view, because the answer may come back through
        // scriptResult before that call returns. The outcome is copied into the callback, which
        // completes the wait below.
        m_core.m_pendingScripts.insert(id, [outcome](QVariant value) mutable { outcome.setValue(std::move(value)); });
        QMetaObject::invokeMethod(m_view, "evaluate", Q_ARG(QVariant, id), Q_ARG(QVariant, source));
        co_return co_await outcome;
    }
    void clearCache() override
    {
        if (WebEngineRuntime *runtime = WebEngineRuntime::loaded())
            runtime->clearHttpCache(m_core.profile());
    }

private:
    NativeMirrorWebViewCore &m_core;
    QPointer<QObject> m_view;
};

namespace {

// Where cookies go when the engine cannot be loaded: nowhere.
class NoCookieStore final : public BrowserCookieStore {
public:
    void setCookie(const QNetworkCookie &, const QUrl &) override {}
    void deleteCookie(const QNetworkCookie &, const QUrl &) override {}
    QList<QNetworkCookie> cookies() const override { return {}; }
};

BrowserCookieStore &browserStore(bool ephemeral)
{
    static NoCookieStore none;
    // If the engine cannot be loaded, the static empty store gives callers a reference that stays
    // valid and accepts cookies without effect.
    WebEngineRuntime *runtime = WebEngineRuntime::load();
    return runtime ? runtime->store(ephemeral) : none;
}

} // namespace

NativeMirrorWebViewCore::NativeMirrorWebViewCore(QObject *parent) : QObject(parent)
{
    // The view's own QML makes engine objects next; the engine must have
    // learnt the program's schemes before the first of them.
    WebEngineRuntime::load();
    m_logic = std::make_unique<NativeMirrorWebViewLogic>(
        [](bool ephemeral) -> BrowserCookieStore & { return browserStore(ephemeral); },
        SystemClock::instance());
    m_logic->changed = [this] {
        const QString browser = browserReady() ? browserIdentity() : QString();
        // Only a change of readiness or identity announces another browser; spinner and error
        // updates send stateChanged alone and leave the view in place. The new value is stored
        // before the signal, so a nested update does not announce it twice.
        if (browser != m_shownBrowser) {
            m_shownBrowser = browser;
            Q_EMIT browserChanged();
        }
        Q_EMIT stateChanged();
    };
    m_logic->navigationBlocked = [this](const QString &url) { Q_EMIT navigationBlocked(url); };
}

NativeMirrorWebViewCore::~NativeMirrorWebViewCore()
{
    // Detaches the controller and removes ephemeral cookies while the core's members still exist.
    m_logic->goAway();
    // Scripts still waiting get no answer from a view that is gone.
    const auto pending = std::exchange(m_pendingScripts, {});
    // The member was emptied first, so a resumed caller that touches the pending scripts does not
    // disturb this loop.
    for (const auto &deliver : pending)
        deliver(QVariant());
}

void NativeMirrorWebViewCore::setInitialUrl(const QString &url)
{
    if (url == m_initialUrl)
        return;
    m_initialUrl = url;
    Q_EMIT optionsChanged();
    // On a completed item with a session, each setter starts its own hand-over: changing the
    // address and then the session runs two.
    apply();
}

void NativeMirrorWebViewCore::setSession(const QVariant &session)
{
    // A variant that holds no snapshot gives a null pointer.
    const WebSessionSnapshotPtr snapshot = session.value<WebSessionSnapshotPtr>();
    if (snapshot == m_session)
        return;
    m_session = snapshot;
    Q_EMIT optionsChanged();
    apply();
}

void NativeMirrorWebViewCore::setController(NativeMirrorWebViewController *controller)
{
    if (controller == m_controller)
        return;
    m_controller = controller;
    m_logic->setController(controller);
    Q_EMIT optionsChanged();
}

void NativeMirrorWebViewCore::setAllowExternalHttpsNavigation(bool allow)
{
    if (allow == m_allowExternal)
        return;
    m_allowExternal = allow;
    m_logic->setAllowExternalHttpsNavigation(allow);
    Q_EMIT optionsChanged();
}

void NativeMirrorWebViewCore::setPublishesCookies(bool publishes)
{
    if (publishes == m_publishes)
        return;
    m_publishes = publishes;
    // The presence of the callback is the switch: while it is empty, publishCookies returns before
    // it reads the store.
    if (publishes) {
        m_logic->cookiesPublished = [this](QList<WebSessionCookie> cookies) -> QCoro::Task<> {
            Q_EMIT cookiesPublished(QVariant::fromValue(cookies));
            return nothingToDo();
        };
    } else {
        m_logic->cookiesPublished = nullptr;
    }
    Q_EMIT optionsChanged();
}

void NativeMirrorWebViewCore::setSiteDataDomains(const QStringList &domains)
{
    if (domains == m_siteDataDomains)
        return;
    m_siteDataDomains = domains;
    m_logic->setSiteDataDomains(domains);
    Q_EMIT optionsChanged();
}

bool NativeMirrorWebViewCore::handingOver() const
{
    // Having no session yet counts as still handing over. The other two states require one, so at
    // most one of the three is true at a time.
    return !m_logic->session() || m_logic->area() == NativeMirrorWebViewLogic::Area::handingOver;
}

bool NativeMirrorWebViewCore::handOverFailed() const
{
    return m_logic->session() && m_logic->area() == NativeMirrorWebViewLogic::Area::failed;
}

bool NativeMirrorWebViewCore::browserReady() const
{
    return m_logic->session() && m_logic->area() == NativeMirrorWebViewLogic::Area::browser;
}

bool NativeMirrorWebViewCore::loading() const { return m_logic->loading(); }
bool NativeMirrorWebViewCore::showError() const { return m_logic->showError(); }
QString NativeMirrorWebViewCore::browserIdentity() const { return m_logic->browserIdentity(); }

bool NativeMirrorWebViewCore::ephemeral() const
{
    return m_logic->session() && m_logic->session()->useEphemeralSession();
}

QObject *NativeMirrorWebViewCore::profile() const
{
    if (!m_logic->session())
        return nullptr;
    WebEngineRuntime *runtime = WebEngineRuntime::load();
    // The same ephemeral flag selects the cookie store, so the browser runs on the profile whose
    // store received the cookies.
    return runtime ? runtime->profile(ephemeral()) : nullptr;
}

void NativeMirrorWebViewCore::componentComplete()
{
    // QML assigns properties one by one while it creates the item; waiting until here keeps the
    // first hand-over from running with half of them.
    m_completed = true;
    apply();
}

void NativeMirrorWebViewCore::apply()
{
    if (m_completed && m_session)
        m_logic->show(m_initialUrl, m_session);
}

void NativeMirrorWebViewCore::attachBrowser(QObject *view)
{
    // The logic holds a plain pointer to the browser, so it must let go before the assignment
    // below deletes the old object.
    if (m_browser)
        m_logic->browserDestroyed(m_browser.get());
    m_browser = std::make_unique<ViewBrowser>(*this, view);
    m_logic->browserCreated(m_browser.get());
}

void NativeMirrorWebViewCore::detachBrowser(QObject *view)
{
    // A view that was already replaced may detach late and must not take the current one with it.
    if (!m_browser || m_browser->view() != view)
        return;
    m_logic->browserDestroyed(m_browser.get());
    m_browser.reset();
}

void NativeMirrorWebViewCore::handleLoading(const QString &status, const QUrl &url, bool errorPage, int errorCode)
{
    // The engine's own error page is no load of the page.
    if (errorPage)
        return;
    if (status == u"started") {
        m_logic->loadStarted();
    } else if (status == u"failed") {
        // The order matters: the error has to be scheduled before loadStopped runs, which would
        // otherwise reset the retry count and hide the failure.
        m_logic->errorReceived(true, errorCode == kNetErrorAborted);
        m_logic->loadStopped(url.toString());
    } else {
        m_logic->loadStopped(url.toString());
    }
}

void NativeMirrorWebViewCore::judgeNavigation(QObject *request)
{
    if (!request)
        return;
    const QString url = request->property("url").toUrl().toString();
    const bool mainFrame = request->property("isMainFrame").toBool();
    // The request is known only as a QObject, so its answer is invoked by name, and each request
    // that arrives gets one.
    QMetaObject::invokeMethod(request, m_logic->decideNavigation(url, mainFrame) ? "accept" : "reject");
}

void NativeMirrorWebViewCore::acceptDownload(QObject *request, QQuickItem *anchor)
{
    // A request that has left its initial state was already accepted or ended elsewhere and is
    // left alone.
    if (!request || request->property("state").toInt() != requested)
        return;
    BrowserDownload::start(request, anchor, s_downloadFolders ? *s_downloadFolders : SystemKnownFolders::instance());
}

void NativeMirrorWebViewCore::scriptResult(int id, const QVariant &result)
{
    // Taking the entry out means a script is answered at most once; an unknown id yields an empty
    // function and is ignored.
    const auto deliver = m_pendingScripts.take(id);
    if (deliver)
        deliver(result);
}

} // namespace velmira

#include "native_mirror_webview.moc"
