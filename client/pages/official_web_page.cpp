/*
 * Loads a school web page for a QML item: it checks the address against the URL policy, obtains a
 * session snapshot for it and publishes the result through changed(). Pages with a policy target
 * need the session controller, while others get a public session. Each load takes a new number
 * from m_load, and a load that resumes to find a newer number drops its result. Recovery runs the
 * same load, but resets the target's session first.
 */
#include "pages/official_web_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "services/official_url_policy.h"

namespace velmira {

const QString OfficialWebPageState::kGenericFailure = QStringLiteral("学校页面加载失败，请检查网络后重试。");

OfficialWebPageState::OfficialWebPageState(QObject *parent) : QObject(parent) {}

OfficialWebPageState::~OfficialWebPageState()
{
    // Suspended loads hold a guard on this lifetime, so after resuming they return before touching
    // members that are gone.
    m_lifetime.end();
}

void OfficialWebPageState::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    Q_EMIT optionsChanged();
}

void OfficialWebPageState::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    // Starts no load here; the next load reads the new address.
    m_url = url;
    Q_EMIT optionsChanged();
}

void OfficialWebPageState::setSessionController(AppSessionController *session)
{
    if (session == m_session)
        return;
    m_session = session;
    Q_EMIT optionsChanged();
}

void OfficialWebPageState::componentComplete()
{
    startDetached(load(++m_load, false), lcApp, "load");
}

void OfficialWebPageState::refresh()
{
    // Gives back both recovery attempts, which reload() alone would not do.
    m_recoveries = 0;
    reload();
}

void OfficialWebPageState::reload()
{
    startDetached(load(++m_load, false), lcApp, "load");
}

QCoro::Task<> OfficialWebPageState::load(quint64 token, bool resetSession)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const OfficialUrlPolicy &policy = OfficialUrlPolicy::configured();
    if (resetSession) {
        std::optional<OfficialWebTarget> target;
        try {
            target = policy.targetFor(policy.requireTrustedPageUrl(m_url));
        } catch (...) {
            // An address outside the trusted sites has no session to reset.
            target.reset();
        }
        // With no target or session the reset is skipped, and the load below decides what to show.
        if (target && m_session) {
            QPointer<AppSessionController> session = m_session;
            co_await session->resetOfficialWebSession(*target);
            // `alive` is tested first because m_load may be read only while the object exists. If
            // load 1 waits here and a refresh starts load 2, then 1 != 2 and load 1 ends.
            if (!alive || token != m_load)
                co_return;
        }
    }
    ++m_reloadCount;
    m_loading = true;
    m_snapshot.reset();
    m_failure.clear();
    Q_EMIT changed();

    QString pageUrl;
    WebSessionSnapshotPtr snapshot;
    std::optional<OfficialWebTarget> target;
    QString failure;
    try {
        QUrl url = policy.requireTrustedPageUrl(m_url);
        target = policy.targetFor(url);
        if (!target) {
            snapshot = policy.publicSessionFor(url);
        } else {
            if (!m_session)
                throw FormatError(QStringLiteral("请先登录后再打开 Portal 或 MIS。"));
            QPointer<AppSessionController> session = m_session;
            snapshot = co_await session->prepareOfficialWebSession(*target);
            // A signed-in page opens at the entry the policy gives, not at the requested address
            // itself.
            url = policy.authenticatedEntryFor(*target, url);
        }
        pageUrl = url.toString(QUrl::FullyEncoded);
    } catch (const FormatError &error) {
        logCurrentFailure(lcSession, QStringLiteral("loading an official page"));
        failure = error.message();
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("loading an official page"));
        failure = kGenericFailure;
    }
    // Only the most recent load is shown.
    if (!alive || token != m_load)
        co_return;
    m_loading = false;
    // A missing snapshot without an exception still counts as a failure, so the page never ends up
    // with neither.
    if (failure.isEmpty() && !snapshot)
        failure = kGenericFailure;
    m_failure = failure;
    m_snapshot = failure.isEmpty() ? snapshot : WebSessionSnapshotPtr();
    m_pageUrl = pageUrl;
    // Cleared on failure, which also turns off cookie publishing and recovery until a load
    // succeeds.
    m_target = failure.isEmpty() ? target : std::nullopt;
    Q_EMIT changed();
}

void OfficialWebPageState::publishCookies(const QVariant &cookies)
{
    if (!m_target || !m_session)
        return;
    QPointer<AppSessionController> session = m_session;
    startDetached(session->reconcileOfficialWebSession(*m_target, cookies.value<QList<WebSessionCookie>>()),
                  lcApp, "reconcileOfficialWebSession");
}

void OfficialWebPageState::recoverAuthentication()
{
    // Two attempts at most: m_recoveries goes 0, 1, 2 and the third call returns, so a page that
    // keeps asking cannot reload forever.
    if (m_recovering || m_recoveries >= 2 || !m_target)
        return;
    startDetached(runRecovery(), lcApp, "runRecovery");
}

QCoro::Task<> OfficialWebPageState::runRecovery()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    m_recovering = true;
    ++m_recoveries;
    try {
        co_await load(++m_load, true);
    } catch (...) {
        // The load reports its own failure on the page.
        logCurrentFailure(lcSession, QStringLiteral("reloading an official page"), QtDebugMsg);
    }
    // Reached after a failed load too, since the catch above swallows the exception; otherwise
    // recovery would stay blocked.
    if (alive)
        m_recovering = false;
}

} // namespace velmira
