/*
 * Keeps the state behind a page that shows an outside web service in an embedded browser, and
 * turns the page's actions into calls on one browser controller. The addresses are copied at
 * construction, from the build settings or a process-wide override. Actions that wait run as
 * detached coroutines; those that touch the object afterwards first check a lifetime guard and
 * shown(), which holds from componentComplete() until close(). Busy spans the trip to WeChat:
 * runSave() sets it, and after WeChat has opened it is the app's return to the foreground that
 * clears it.
 */
#include "campus/pages/roriri_campus_wall_page.h"

#include "config/app_config.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "platform/app_lifecycle.h"
#include "services/native_actions.h"
#include "widgets/zuvi_notice.h"

#include <QGuiApplication>
#include <QUrl>

#include <optional>

namespace velmira {

namespace {

std::optional<RoririCampusWallPageState::Site> &siteOverride()
{
    static std::optional<RoririCampusWallPageState::Site> site;
    return site;
}

const NativeActions &defaultNativeActions()
{
    static const NativeActions actions;
    return actions;
}

} // namespace

RoririCampusWallPageState::Site RoririCampusWallPageState::configuredSite()
{
    // An override replaces all four addresses together; no field falls back to the build settings.
    if (siteOverride())
        return *siteOverride();
    return {AppConfig::roririWebBaseUrl(), QStringLiteral("roriri.cn"), QStringLiteral("img.roriri.cn"),
            QStringLiteral("https://static.roriri.cn/privacy.html")};
}

void RoririCampusWallPageState::configureForThisProcess(const Site &site)
{
    // Reaches only states constructed afterwards, since each one copies the site into m_site.
    siteOverride() = site;
}

RoririCampusWallPageState::RoririCampusWallPageState(QObject *parent)
    : QObject(parent), m_site(configuredSite()), m_controller(new NativeMirrorWebViewController(this))
{
    WebSessionSnapshot::Options options;
    options.allowedOrigins = QStringList{m_site.baseUrl};
    options.allowedDomains = QStringList{};
    m_snapshot = WebSessionSnapshot::create(m_site.baseUrl, {}, options);
    // Without a GUI application the cast gives null and no lifecycle is followed, until
    // setLifecycle() is called.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        setLifecycle(&SystemAppLifecycle::instance());
}

RoririCampusWallPageState::~RoririCampusWallPageState()
{
    // Guards held by waiting coroutines turn false here, before the members they would touch are
    // destroyed.
    m_lifetime.end();
}

void RoririCampusWallPageState::setPage(QQuickItem *page)
{
    if (page == m_page)
        return;
    m_page = page;
    Q_EMIT pageChanged();
}

void RoririCampusWallPageState::setLifecycle(AppLifecycle *lifecycle)
{
    // The old connection goes first, so replacing the lifecycle cannot leave two sources clearing
    // m_busy.
    disconnect(m_lifecycleConnection);
    m_lifecycle = lifecycle;
    if (!lifecycle)
        return;
    m_lifecycleConnection = connect(lifecycle, &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
        // Back from WeChat: the user may try again.
        if (state == AppLifecycleState::resumed && m_busy && shown()) {
            m_busy = false;
            Q_EMIT changed();
        }
    });
}

QStringList RoririCampusWallPageState::siteDomains() const
{
    // QUrl::host() drops scheme, port and path, leaving a bare host to compare with domains.
    return {QUrl(m_site.baseUrl).host().toLower(), m_site.registrableDomain};
}

void RoririCampusWallPageState::notice(const QString &text, int durationMs)
{
    // The pointer clears itself when the item is destroyed, and the notice is then dropped.
    if (m_page)
        ZuviNoticeMessenger::showSnackBar(
            m_page, ZuviMessageRequest{ZuviMessageContent::text(text), std::chrono::milliseconds(durationMs)});
}

void RoririCampusWallPageState::reload()
{
    m_controller->reloadBrowser();
}

void RoririCampusWallPageState::back()
{
    startDetached(runBack(), lcApp, "runBack");
}

QCoro::Task<> RoririCampusWallPageState::runBack()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const bool wentBack = co_await m_controller->goBack();
    // A true result means the browser used up the request; otherwise the page is asked to close,
    // while m_closed waits for close().
    if (!alive || wentBack || !shown())
        co_return;
    Q_EMIT closeRequested();
}

void RoririCampusWallPageState::loginCodeDetected()
{
    // Repeated detections are ignored until runClear() resets the flag.
    if (!shown() || m_loginCode)
        return;
    m_loginCode = true;
    Q_EMIT changed();
}

void RoririCampusWallPageState::saveCodeAndOpenWechat()
{
    if (!m_loginCode || m_busy)
        return;
    startDetached(runSave(), lcApp, "runSave");
}

QCoro::Task<> RoririCampusWallPageState::runSave()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    m_busy = true;
    Q_EMIT changed();
    try {
        const NativeLoginCodeActionResult result = co_await m_controller->saveLoginCodeAndOpenWechat();
        if (!alive || !shown())
            co_return;
        // Saving and opening can fail separately. Busy is cleared here only if WeChat did not
        // open, because no return to the app would then clear it.
        if (!result.openedWechat) {
            m_busy = false;
            Q_EMIT changed();
            notice(result.saved ? QStringLiteral("小程序码已保存到相册，但未能打开微信。")
                                : QStringLiteral("未能保存小程序码或打开微信，请重试。"));
        } else {
            notice(result.saved ? QStringLiteral("小程序码已保存。请在微信扫一扫中选择相册，授权后返回Velmira。")
                                : QStringLiteral("微信已打开，但小程序码未能保存，请返回后重试。"));
        }
    } catch (...) {
        logCurrentFailure(lcCampus, QStringLiteral("saving the mini program code"));
        if (!alive || !shown())
            co_return;
        m_busy = false;
        Q_EMIT changed();
        notice(QStringLiteral("小程序码暂时无法处理，请刷新后重试。"), 4000);
    }
}

void RoririCampusWallPageState::clearLoginData()
{
    startDetached(runClear(), lcApp, "runClear");
}

QCoro::Task<> RoririCampusWallPageState::runClear()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_controller->clearSiteData();
    if (!alive || !shown())
        co_return;
    // Reset after the site data is gone, so that the reloaded page can report a new login code.
    m_loginCode = false;
    Q_EMIT changed();
    m_controller->reloadBrowser();
}

void RoririCampusWallPageState::openPrivacyPolicy()
{
    startDetached(runPrivacy(), lcApp, "runPrivacy");
}

QCoro::Task<> RoririCampusWallPageState::runPrivacy()
{
    const NativeActions &actions = m_actions ? *m_actions : defaultNativeActions();
    try {
        co_await actions.openExternalUrl(m_site.privacyUrl);
    } catch (...) {
        // Not reported on the page.
        logCurrentFailure(lcPlatform, QStringLiteral("opening the privacy page"), QtInfoMsg);
    }
}

} // namespace velmira
