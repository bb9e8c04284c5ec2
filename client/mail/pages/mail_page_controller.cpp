/*
 * Connects the mail tab's state object to the application. start() gathers the session, radar,
 * assistant intents and lifecycle into the state's dependencies, and the controller then serves as
 * the host through which that state asks questions and opens screens. Opening a mail starts a
 * loop: showDetail hands the screen callbacks that lead to showNeighbour, which calls showDetail
 * again for the adjacent mail. Callbacks and resumed coroutines can outlast the page, so those
 * that use it test a lifetime guard first.
 */
#include "mail/pages/mail_page_controller.h"

#include "config/app_config.h"
#include "core/detached_task.h"
#include "core/logging.h"
#include "platform/app_lifecycle.h"
#include "mail/services/mail_attachment_store.h"
#include "mail/services/mail_service_io.h"
#include "state/app_session_controller.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "mail/state/mail_radar_access.h"
#include "mail/pages/compose_mail_controller.h"
#include "mail/pages/mail_detail_controller.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

// The mail page shows the radar's own QML module.
Q_IMPORT_QML_PLUGIN(Velmira_MailRadarPlugin)

namespace velmira {

namespace {

// A function-local static is built on first use and shared by every controller in the process.
// While it is empty, start() keeps the session's credentials.
MailPageState::CredentialsSource &credentialsOverride()
{
    static MailPageState::CredentialsSource source;
    return source;
}

} // namespace

MailPageController::MailPageController(QObject *parent) : QObject(parent) {}

MailPageController::~MailPageController()
{
    // The lifetime ends first, so that a callback running while the state is torn down already
    // sees its guard as dead. The state goes before the remaining members because it was given
    // this object as its host.
    m_lifetime.end();
    m_state.reset();
}

void MailPageController::setCredentialsSourceForTesting(MailPageState::CredentialsSource source)
{
    credentialsOverride() = std::move(source);
}

// Works before and after start(): an early coordinator is stored for start() to hand over, a later
// one goes straight to the running state. An object of another type reaches the state as null.
void MailPageController::setContextCoordinator(QObject *coordinator)
{
    if (coordinator == m_coordinator)
        return;
    m_coordinator = coordinator;
    if (m_state)
        m_state->setContextCoordinator(qobject_cast<AssistantContextCoordinator *>(coordinator));
    Q_EMIT inputsChanged();
}

void MailPageController::start()
{
    if (m_state)
        return;
    MailPageState::Dependencies deps;
    // The closures hold QPointers because the session or radar may be destroyed while the state
    // lives on. The cast then yields null, and the call gives no credentials, false or no scan.
    QPointer<QObject> session = m_session;
    deps.credentials = [session]() -> QCoro::Task<std::optional<MailAccessCredentials>> {
        auto *controller = qobject_cast<AppSessionController *>(session.data());
        if (!controller)
            co_return std::nullopt;
        co_return co_await controller->loadMailAccessCredentials();
    };
    deps.serviceFactory = mailServiceFactoryForTesting() ? mailServiceFactoryForTesting()
                                                         : MailPageState::ServiceFactory(&createPlatformMailService);
    deps.intents = qobject_cast<MailAssistantIntentController *>(m_mailIntents.data());
    if (deps.intents)
        deps.mailIdentity = deps.intents->identityOf();
    QPointer<QObject> radar = m_radarCoordinator;
    deps.radarReady = [radar]() -> QCoro::Task<bool> {
        auto *access = qobject_cast<MailRadarAccess *>(radar.data());
        if (!access)
            co_return false;
        co_return co_await access->radarReady();
    };
    deps.scanRadar = [radar] {
        if (auto *access = qobject_cast<MailRadarAccess *>(radar.data()))
            access->scanRadarIfConsented();
    };
    deps.scanRadarInBackground = [radar](std::optional<MailInboxMark> seen) -> QCoro::Task<> {
        auto *access = qobject_cast<MailRadarAccess *>(radar.data());
        if (access)
            co_await access->scanRadarInBackground(seen);
    };
    // A missing environment, or a property that holds no AppLifecycle, falls back to the system
    // lifecycle, so the state's pointer is set either way.
    AppLifecycle *lifecycle =
        m_environment ? qobject_cast<AppLifecycle *>(m_environment->property("lifecycle").value<QObject *>()) : nullptr;
    deps.lifecycle = lifecycle ? lifecycle : &SystemAppLifecycle::instance();
    if (credentialsOverride())
        deps.credentials = credentialsOverride();
    m_state = std::make_unique<MailPageState>(std::move(deps), *this);
    m_state->setContextCoordinator(qobject_cast<AssistantContextCoordinator *>(m_coordinator.data()));
    // Emitted before the state starts, so that listeners can bind to it before its first load
    // reports changes.
    Q_EMIT stateChanged();
    m_state->start();
}

QCoro::Task<bool> MailPageController::confirm(MailConfirmation question)
{
    co_return co_await confirmFrom(m_pageItem, m_dialogComponent, std::move(question));
}

void MailPageController::afterFrame(std::function<void()> callback)
{
    // Without a page item the callback is dropped, not kept for later.
    if (m_pageItem)
        runAfterFrame(m_pageItem, std::move(callback));
}

QCoro::Task<> MailPageController::openCompose(MailComposeRequest request)
{
    ComposeMailInputs inputs;
    inputs.mailService = request.service;
    inputs.credentials = request.credentials;
    inputs.replyTo = std::move(request.replyTo);
    inputs.draft = std::move(request.draft);
    co_await ComposeMailController::push(m_pageItem, std::move(inputs), {}, m_portraits);
}

QCoro::Task<> MailPageController::openDetail(MailDetailRequest request)
{
    // Stays -1 when the opened mail is not in the browsing order; showDetail then uses
    // request.summary and offers no neighbours.
    int index = -1;
    for (int i = 0; i < request.browseOrder.size(); ++i) {
        const MailMessageSummary &row = request.browseOrder[i];
        if (row.key() == request.summary.key()) {
            index = i;
            break;
        }
    }
    co_await showDetail(std::move(request), index);
}

QCoro::Task<> MailPageController::showNeighbour(MailDetailRequest request, int to,
                                                std::shared_ptr<QPointer<NavigatorRoute>> route)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // With 25 rows, "next" on index 24 asks for 25, which is past the end, so a page loads first.
    // If 25 new rows arrive, the order grows to 50 and index 25 is shown; if none do, the range
    // check below returns and the current screen stays.
    if (to >= request.browseOrder.size() && request.loadMoreRows) {
        // Past the last loaded row: the list loads its next page, and the
        // rows it did not have yet continue the browsing order.
        const QList<MailMessageSummary> shown = co_await request.loadMoreRows();
        if (!alive)
            co_return;
        const auto listed = [&](const MailMessageSummary &row) {
            return std::any_of(request.browseOrder.cbegin(), request.browseOrder.cend(), [&](const auto &known) {
                return known.key() == row.key();
            });
        };
        // New rows only go to the end, so the indexes of mails already browsed keep their meaning.
        for (const MailMessageSummary &row : shown) {
            if (!listed(row))
                request.browseOrder.append(row);
        }
        // Without a loader, showDetail gives the last row no "next".
        if (m_state && !m_state->hasMore())
            request.loadMoreRows = {};
    }
    if (to < 0 || to >= request.browseOrder.size())
        co_return;
    NavigatorRoute *current = route->data();
    // A QCoro task starts running at once, so the new screen is pushed before the old route is
    // removed and the list does not show in between.
    startDetached(showDetail(request, to), lcMail, "showDetail");
    if (current && current->isActive())
        if (RootNavigator *navigator = RootNavigator::of(current->page()))
            navigator->removeRoute(current);
}

QCoro::Task<> MailPageController::showDetail(MailDetailRequest request, int index)
{
    const MailMessageSummary summary = index >= 0 ? request.browseOrder[index] : request.summary;
    // The neighbour callbacks are built before push() returns the route they must later remove, so
    // they share this slot, which is filled after the push. The QPointer inside turns null if the
    // route is destroyed.
    auto route = std::make_shared<QPointer<NavigatorRoute>>();
    MailPageController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<MailService> service = request.service;
    const MailAccessCredentials credentials = request.credentials;

    MailDetailInputs inputs;
    inputs.summary = summary;
    // The deadline counts from each call of the loader, not from the opening of the screen, so a
    // repeated load gets a full 30 seconds again.
    inputs.detailLoader = [service, credentials, summary]() -> QCoro::Task<MailMessageDetail> {
        // A silent server shows as a failure within the wait a user accepts.
        co_return co_await service->readMessage(
            credentials, summary.mailboxUidValidity, summary.folder, summary.uid, true,
            MailCancellation::withDeadline(nullptr, std::chrono::steady_clock::now() + kMailWaitLimit));
    };
    inputs.onReplyToDetail = [self, alive, service, credentials](const MailMessageDetail &detail) {
        if (alive)
            startDetached(self->openCompose(MailComposeRequest{detail, std::nullopt, service, credentials}),
                          lcMail, "openCompose");
    };
    // Neighbours replace this screen, so "back" always returns to the list.
    const auto neighbour = [self, alive, request, route](int to) {
        return [self, alive, request, route, to]() {
            if (alive)
                startDetached(self->showNeighbour(request, to, route), lcMail, "showNeighbour");
        };
    };
    if (index > 0)
        inputs.onPrevious = neighbour(index - 1);
    // The last loaded row still gets a "next" while a loader is set; showNeighbour then fetches
    // the missing rows.
    if (index >= 0 && (index + 1 < request.browseOrder.size() || request.loadMoreRows))
        inputs.onNext = neighbour(index + 1);
    inputs.onMailboxChanged = [self, alive]() {
        if (alive && self->m_state)
            self->m_state->refresh();
    };
    inputs.mailService = service;
    inputs.credentials = credentials;
    inputs.attachmentStore = &IoMailAttachmentStore::instance();
    inputs.universityDomain = AppConfig::zuviCookieDomain();

    NavigatorRoute *pushed = MailDetailController::push(m_pageItem, std::move(inputs), m_assistantOpener, m_portraits);
    if (!pushed)
        co_return;
    *route = pushed;
    co_await pushed->whenEnded();
}

void MailPageController::openRadarItem(const QString &key)
{
    auto *access = qobject_cast<MailRadarAccess *>(m_radarCoordinator.data());
    // When the radar is gone or has no mail for the key, nothing opens and no notice appears.
    const std::optional<MailMessageSummary> summary = access ? access->radarItemMail(key) : std::nullopt;
    if (summary && m_state)
        startDetached(m_state->openRadarMail(*summary), lcMail, "openRadarMail");
}

void MailPageController::replyToRadarItem(const QString &key)
{
    MailPageController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The lambda takes everything as parameters because these are copied into the coroutine frame.
    // Captures would be lost with the temporary closure at the end of this statement, while the
    // load may still be suspended.
    startDetached([](MailPageController *self, Lifetime::Guard alive, QPointer<QObject> radar, QString key) -> QCoro::Task<> {
        std::optional<MailMessageDetail> mail;
        try {
            if (auto *access = qobject_cast<MailRadarAccess *>(radar.data()))
                mail = co_await access->loadRadarItemMail(key);
        } catch (...) {
            // A failed load is treated like a mail that was not found, so both end in the same
            // notice.
            mail.reset();
        }
        if (!alive)
            co_return;
        if (!mail || !self->m_state) {
            ZuviToast::instance()->show(self->m_pageItem, QStringLiteral("无法准备回复邮件"), ZuviToastKind::danger);
            co_return;
        }
        co_await self->m_state->replyToRadarMail(std::move(*mail));
    }(self, alive, m_radarCoordinator, key), lcMail, "replyToRadarItem");
}

} // namespace velmira
