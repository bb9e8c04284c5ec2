/*
 * Connects the state objects of the mail pages to the rest of the app: it pushes and pops their
 * QML pages, shows their dialogs, toasts and file pickers, and supplies credentials, services and
 * radar callbacks. The list controller builds its state in start() and opens detail and compose
 * pages through static push functions, which hand each new controller to its page. State objects
 * call back through their controller, so the destructors here reset the state while the
 * controller's other members still exist. Callbacks that may outlive a controller test a lifetime
 * guard or a QPointer first.
 */
#include "pages/mail_screens.h"

#include "config/app_config.h"
#include "core/detached_task.h"
#include "core/logging.h"
#include "models/mail_sender_avatar.h"
#include "models/mail_view_rules.h"
#include "platform/app_lifecycle.h"
#include "platform/file_pickers.h"
#include "services/assistant_action_runtime.h"
#include "services/mail_attachment_store.h"
#include "services/mail_service_io.h"
#include "services/native_actions.h"
#include "models/assistant_action.h"
#include "state/mail_assistant_intent_controller.h"
#include "state/mail_radar_background_coordinator.h"
#include "state/app_session_controller.h"
#include "state/mail_assistant_intent_controller.h"
#include "state/mail_radar_background_coordinator.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

// The mail page shows the radar's own QML module.
Q_IMPORT_QML_PLUGIN(Velmira_MailRadarPlugin)

namespace velmira {

namespace {

// Page files are found under this resource path, so pushPage() takes the bare file name.
const QString kModulePath = QStringLiteral("qrc:/qt-project.org/imports/Velmira/Mail/pages/");

// Holds the replacement set by a test; while it is empty, start() uses the session's credentials.
MailPageState::CredentialsSource &credentialsOverride()
{
    static MailPageState::CredentialsSource source;
    return source;
}

// Pushes `file` of this module with `properties`; the returned route is
// null when the page could not be made.
NavigatorRoute *pushPage(QQuickItem *context, const QString &file, const QVariantMap &properties,
                         const QString &name = {})
{
    // Without an item, a navigator or an engine nothing is created, and the caller gets null.
    RootNavigator *navigator = context ? RootNavigator::of(context) : nullptr;
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!navigator || !engine)
        return nullptr;
    auto *component = new QQmlComponent(engine, QUrl(kModulePath + file), navigator);
    NavigatorRoute *route = navigator->push(component, properties, name);
    // A route can come back without a page, so callers must test route->page() as well as the
    // route.
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    // The component belonged to the navigator until now. Given to the page, it goes when the page
    // goes and does not pile up for as long as the navigator lives.
    component->setParent(route->page());
    return route;
}

} // namespace

// ---- shared ----

QVariantMap MailScreens::avatar(const QString &sender, bool dark) const
{
    // The colours build on each other: the accent comes from the sender, the foreground from the
    // accent and the theme, the badge text from the foreground. Missing codes and brands become
    // empty strings, so QML finds the same keys in each map.
    const MailSenderAvatarAppearance look = resolveMailSenderAvatarAppearance(mailview::shownText(sender));
    const QColor foreground = mailavatar::foregroundFor(look.accent, dark);
    return {{QStringLiteral("accent"), look.accent},
            {QStringLiteral("foreground"), foreground},
            {QStringLiteral("badgeText"), mailavatar::bestOnColor(foreground)},
            {QStringLiteral("label"), look.label},
            {QStringLiteral("icon"), look.icon},
            {QStringLiteral("code"), look.organizationCode.value_or(QString())},
            {QStringLiteral("brand"), look.brandKey.value_or(QString())}};
}

void MailScreenHostBase::toastFrom(QQuickItem *item, const QString &text, const QString &kind) const
{
    if (!item)
        return;
    // No kind means a snack bar; a named kind means a toast of that kind.
    if (kind.isEmpty())
        ZuviNoticeMessenger::showSnackBar(item, ZuviMessageRequest{ZuviMessageContent::text(text)});
    else
        ZuviToast::instance()->show(item, text, zuviToastKindFromName(kind));
}

QCoro::Task<bool> MailScreenHostBase::confirmFrom(QQuickItem *item, QQmlComponent *dialog, MailConfirmation question)
{
    // A question that cannot be shown counts as declined.
    if (!item || !dialog)
        co_return false;
    // The texts reach the dialog through this member, so it is filled and announced before the
    // dialog opens.
    m_dialog = {{QStringLiteral("title"), question.title},
                {QStringLiteral("message"), question.message},
                {QStringLiteral("cancelText"), question.cancelText},
                {QStringLiteral("confirmText"), question.confirmText},
                {QStringLiteral("danger"), question.danger}};
    dialogModelChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("mail-confirm-dialog");
    const QVariant closed = co_await ZuviAdaptiveModal::show(dialog, item, 360, 420, question.title, options);
    // An invalid or empty answer converts to false, so only a true value confirms.
    co_return closed.toBool();
}

// ---- mail tab ----

MailPageController::MailPageController(QObject *parent) : QObject(parent) {}

MailPageController::~MailPageController()
{
    // The guards end first, so a callback that fires while the state is torn down already sees the
    // controller as gone.
    m_lifetime.end();
    m_state.reset();
}

void MailPageController::setCredentialsSourceForTesting(MailPageState::CredentialsSource source)
{
    credentialsOverride() = std::move(source);
}

void MailPageController::setContextCoordinator(QObject *coordinator)
{
    if (coordinator == m_coordinator)
        return;
    // The coordinator may be set before or after start(): it is kept here for start() to pass on,
    // and handed over at once if the state exists.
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
    // The functions stored in the state hold a QPointer, as the session has its own lifetime; once
    // it is destroyed they answer with no credentials.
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
    deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
    // A missing or destroyed coordinator reads as not ready, and the two scan functions then do
    // nothing.
    QPointer<QObject> radar = m_radarCoordinator;
    deps.radarReady = [radar]() -> QCoro::Task<bool> {
        auto *coordinator = qobject_cast<MailRadarBackgroundCoordinator *>(radar.data());
        if (!coordinator)
            co_return false;
        co_return co_await coordinator->ensureReady() != nullptr;
    };
    deps.scanRadar = [radar] {
        if (auto *coordinator = qobject_cast<MailRadarBackgroundCoordinator *>(radar.data()))
            coordinator->scanIfConsented();
    };
    deps.scanRadarInBackground = [radar]() -> QCoro::Task<> {
        auto *coordinator = qobject_cast<MailRadarBackgroundCoordinator *>(radar.data());
        if (coordinator)
            co_await coordinator->scanInBackground();
    };
    // Read by property name. Without an environment, such a property or an object of this type,
    // the system's lifecycle is used.
    AppLifecycle *lifecycle =
        m_environment ? qobject_cast<AppLifecycle *>(m_environment->property("lifecycle").value<QObject *>()) : nullptr;
    deps.lifecycle = lifecycle ? lifecycle : &SystemAppLifecycle::instance();
    // Comes after the default, so that a test's source replaces it.
    if (credentialsOverride())
        deps.credentials = credentialsOverride();
    m_state = std::make_unique<MailPageState>(std::move(deps), *this);
    m_state->setContextCoordinator(qobject_cast<AssistantContextCoordinator *>(m_coordinator.data()));
    Q_EMIT stateChanged();
    // Runs last, when the state has its coordinator and has been announced, so that the page can
    // already follow the first changes.
    m_state->start();
}

QCoro::Task<bool> MailPageController::confirm(MailConfirmation question)
{
    co_return co_await confirmFrom(m_pageItem, m_dialogComponent, std::move(question));
}

// Without a page item the callback is dropped; MailDetailController::afterFrame() keeps it for
// later instead.
void MailPageController::afterFrame(std::function<void()> callback)
{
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
    // Ends when the compose page's route has ended, so the caller can go on after the user is
    // back.
    co_await ComposeMailController::push(m_pageItem, std::move(inputs), {}, m_portraits);
}

QCoro::Task<> MailPageController::openDetail(MailDetailRequest request)
{
    // Finds the message's place in the browsing order. An IMAP UID is unique only within one
    // folder and one validity value, so all three are compared. Without a match, -1 is passed on
    // and the page opens without neighbours.
    int index = -1;
    for (int i = 0; i < request.browseOrder.size(); ++i) {
        const MailMessageSummary &row = request.browseOrder[i];
        if (row.uid == request.summary.uid && row.folder == request.summary.folder
            && row.mailboxUidValidity == request.summary.mailboxUidValidity) {
            index = i;
            break;
        }
    }
    co_await showDetail(std::move(request), index);
}

// Replaces the page on `route` with message `to` of the browsing order. The request is a copy, so
// the order can grow here without changing the request held by the page that is open.
QCoro::Task<> MailPageController::showNeighbour(MailDetailRequest request, int to,
                                                std::shared_ptr<QPointer<NavigatorRoute>> route)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (to >= request.browseOrder.size() && request.loadMoreRows) {
        // Past the last loaded row: the list loads its next page, and the
        // rows it did not have yet continue the browsing order.
        const QList<MailMessageSummary> shown = co_await request.loadMoreRows();
        if (!alive)
            co_return;
        const auto listed = [&](const MailMessageSummary &row) {
            return std::any_of(request.browseOrder.cbegin(), request.browseOrder.cend(), [&](const auto &known) {
                return known.uid == row.uid && known.folder == row.folder
                    && known.mailboxUidValidity == row.mailboxUidValidity;
            });
        };
        // With 20 known rows and `to` at 20, five new rows make the order 25 long and row 20
        // opens. If every row was known, the order stays at 20 and the test below leaves the
        // current page in place.
        for (const MailMessageSummary &row : shown) {
            if (!listed(row))
                request.browseOrder.append(row);
        }
        // Once the list has no more rows, the loader is dropped, so showDetail() gives the last
        // message no next button.
        if (m_state && !m_state->hasMore())
            request.loadMoreRows = {};
    }
    if (to < 0 || to >= request.browseOrder.size())
        co_return;
    NavigatorRoute *current = route->data();
    // showDetail() runs up to its wait for the route's end before this returns, so the new page is
    // already pushed when the old one is removed from under it. Awaiting it here would keep the
    // old page in the stack until the new one closed.
    startDetached(showDetail(request, to), lcMail, "showDetail");
    // The user may have closed the old page while rows were loading; the QPointer and isActive()
    // cover that.
    if (current && current->isActive())
        if (RootNavigator *navigator = RootNavigator::of(current->page()))
            navigator->removeRoute(current);
}

QCoro::Task<> MailPageController::showDetail(MailDetailRequest request, int index)
{
    const MailMessageSummary summary = index >= 0 ? request.browseOrder[index] : request.summary;
    // The neighbour callbacks need this page's route, which exists only after push() has returned.
    // They share this holder, which is filled below.
    auto route = std::make_shared<QPointer<NavigatorRoute>>();
    MailPageController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<MailService> service = request.service;
    const MailAccessCredentials credentials = request.credentials;

    MailDetailInputs inputs;
    inputs.summary = summary;
    // Captures copies and no controller, so a read needs nothing from the list page.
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
        // The target index is fixed when the page is built, and the lifetime is tested when the
        // button is used.
        return [self, alive, request, route, to]() {
            if (alive)
                startDetached(self->showNeighbour(request, to, route), lcMail, "showNeighbour");
        };
    };
    // Of three rows, the first gets only a next button, the middle one both, and the last only a
    // previous one, unless more rows can be loaded.
    if (index > 0)
        inputs.onPrevious = neighbour(index - 1);
    if (index >= 0 && (index + 1 < request.browseOrder.size() || request.loadMoreRows))
        inputs.onNext = neighbour(index + 1);
    // A change made on the detail page makes the list reload, provided the list still exists.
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
    // Stays suspended until the page's route has ended; openDetail() passes that wait on to its
    // caller.
    co_await pushed->whenEnded();
}

// ---- detail ----

NavigatorRoute *MailDetailController::push(QQuickItem *context, MailDetailInputs inputs, QObject *assistantOpener,
                                           MailAvatarPortraits *portraits)
{
    // The list page fills in these two values itself; the defaults serve callers that leave them
    // out.
    if (!inputs.attachmentStore)
        inputs.attachmentStore = &IoMailAttachmentStore::instance();
    if (inputs.universityDomain.isEmpty())
        inputs.universityDomain = AppConfig::zuviCookieDomain();
    QPointer<QQuickItem> pageItem = context;
    // Copied out first, because `inputs` is moved away in the same call that builds the forward
    // callback.
    const std::shared_ptr<MailService> service = inputs.mailService;
    const MailAccessCredentials credentials = inputs.credentials;
    QPointer<MailAvatarPortraits> shared(portraits);
    auto *controller = new MailDetailController(
        std::move(inputs),
        [pageItem, service, credentials, shared](QString subject, QString body) {
            ComposeMailInputs forward;
            forward.mailService = service;
            forward.credentials = credentials;
            forward.initialSubject = subject;
            forward.initialBody = body;
            // The forward page is pushed from the item that opened the detail page. If that item
            // is gone, the push finds no navigator and cleans up after itself.
            startDetached(ComposeMailController::push(pageItem, std::move(forward), {}, shared.data()), lcMail, "push");
        },
        assistantOpener);
    controller->m_portraits = portraits;
    // Without a shared set the controller makes its own, as its child, so both go together.
    if (!portraits)
        controller->m_ownPortraits = new MailAvatarPortraits(controller);
    NavigatorRoute *route = pushPage(context, QStringLiteral("MailDetailPage.qml"),
                                     {{QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller)}},
                                     QStringLiteral("MailDetailPage"));
    if (!route || !route->page()) {
        // No page has taken the controller over yet, so it must be deleted here.
        delete controller;
        return nullptr;
    }
    // From here on the page owns the controller, and closing the page destroys both.
    controller->setParent(route->page());
    return route;
}

MailDetailController::MailDetailController(MailDetailInputs inputs,
                                           std::function<void(QString, QString)> openForwardCompose,
                                           QObject *assistantOpener, QObject *parent)
    : QObject(parent), m_openForward(std::move(openForwardCompose)), m_assistantOpener(assistantOpener)
{
    // Only builds the state; setPageItem() starts it once there is an item to work with.
    m_state = std::make_unique<MailDetailPageState>(std::move(inputs), *this);
}

MailDetailController::~MailDetailController()
{
    m_state.reset();
}

void MailDetailController::setPageItem(QQuickItem *item)
{
    if (item == m_pageItem)
        return;
    m_pageItem = item;
    Q_EMIT pageItemChanged();
    if (item) {
        // Taking the list out also empties it, so these callbacks cannot run again for a later
        // item. They are scheduled before the state starts and so come ahead of what start() adds.
        const QList<std::function<void()>> pending = std::exchange(m_pendingFrames, {});
        for (const auto &callback : pending)
            runAfterFrame(item, callback);
        m_state->start();
    }
}

QString MailDetailController::baseUrl()
{
    // The page gets an empty string instead of an exception when no address can be given.
    try {
        return AppConfig::zuviMailWebBaseUrl();
    } catch (...) {
        return {};
    }
}

bool MailDetailController::isCurrent() const
{
    RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr;
    // The navigator's current page may be this item or a wrapper around it; both count.
    return navigator && navigator->currentPage() && m_pageItem
        && (navigator->currentPage() == m_pageItem || navigator->currentPage()->isAncestorOf(m_pageItem));
}

void MailDetailController::pop()
{
    if (RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr)
        navigator->popPage(m_pageItem);
}

void MailDetailController::afterFrame(std::function<void()> callback)
{
    // The state may ask for a frame before QML has set the page item; such callbacks wait for
    // setPageItem().
    if (m_pageItem)
        runAfterFrame(m_pageItem, std::move(callback));
    else
        m_pendingFrames.append(std::move(callback));
}

QCoro::Task<QString> MailDetailController::attachmentCacheDirectory()
{
    // A local object lives in the coroutine's frame and so lasts through the wait.
    const NativeActions actions;
    co_return co_await actions.getMailAttachmentCacheDirectory();
}

QCoro::Task<> MailDetailController::openFile(QString path, QString mimeType)
{
    const NativeActions actions;
    co_await actions.openFile(path, mimeType);
}

QCoro::Task<> MailDetailController::openFolder(QString path)
{
    const NativeActions actions;
    // A folder is opened like a file, under the MIME type that stands for directories on
    // freedesktop systems.
    co_await actions.openFile(path, QStringLiteral("inode/directory"));
}

bool MailDetailController::openAssistant()
{
    if (!m_assistantOpener)
        return false;
    // Called by name, so the opener's type need not be known here. False also comes back when it
    // has no such method.
    return QMetaObject::invokeMethod(m_assistantOpener.data(), "openAssistant");
}

// ---- radar ----

namespace {

// Sets `owner` even when no item has the key. The item is returned as a copy, so later changes to
// the radar's list do not touch it.
std::optional<MailRadarItem> radarItem(QObject *coordinator, const QString &key, QPointer<MailRadarController> &owner)
{
    auto *radar = qobject_cast<MailRadarBackgroundCoordinator *>(coordinator);
    owner = radar ? radar->controller() : nullptr;
    if (!owner)
        return std::nullopt;
    for (const MailRadarItem &item : owner->items()) {
        if (item.key == key)
            return item;
    }
    return std::nullopt;
}

} // namespace

void MailPageController::openRadarItem(const QString &key)
{
    QPointer<MailRadarController> owner;
    const std::optional<MailRadarItem> item = radarItem(m_radarCoordinator, key, owner);
    // An item that has left the radar since it was drawn is not found, and nothing opens.
    if (item && m_state)
        startDetached(m_state->openRadarMail(item->toSummary()), lcMail, "openRadarMail");
}

void MailPageController::replyToRadarItem(const QString &key)
{
    QPointer<MailRadarController> owner;
    const std::optional<MailRadarItem> item = radarItem(m_radarCoordinator, key, owner);
    MailPageController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The lambda takes parameters instead of captures: captures live in the lambda object, a
    // temporary that is gone after this statement, while parameters are copied into the
    // coroutine's frame and survive its suspensions.
    startDetached([](MailPageController *self, Lifetime::Guard alive, QPointer<MailRadarController> owner,
                   std::optional<MailRadarItem> item) -> QCoro::Task<> {
        // Stays empty for a missing radar, a missing item or a failed load, so all three end in
        // the same toast.
        std::optional<MailMessageDetail> mail;
        try {
            if (owner && item)
                mail = co_await owner->loadMessageDetail(*item);
        } catch (...) {
            mail.reset();
        }
        // Nothing of `self` may be read before this test, as the page can close during the load.
        if (!alive)
            co_return;
        if (!mail || !self->m_state) {
            ZuviToast::instance()->show(self->m_pageItem, QStringLiteral("无法准备回复邮件"), ZuviToastKind::danger);
            co_return;
        }
        co_await self->m_state->replyToRadarMail(std::move(*mail));
    }(self, alive, owner, item), lcMail, "replyToRadarItem");
}

// ---- compose ----

ComposeMailController::ComposeMailController(ComposeMailInputs inputs, QObject *parent) : QObject(parent)
{
    m_state = std::make_unique<ComposeMailPageState>(std::move(inputs), *this);
}

ComposeMailController::~ComposeMailController()
{
    m_state.reset();
}

QCoro::Task<std::optional<ComposeExitChoice>> ComposeMailController::askExit()
{
    // No value means that no choice was made, here because the question cannot be shown and below
    // because the answer is none of the three known words. That differs from keepEditing, which
    // the user picks.
    if (!m_pageItem || !m_exitDialog)
        co_return std::nullopt;
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("compose-exit-dialog");
    const QVariant answer = co_await ZuviAdaptiveModal::show(m_exitDialog, m_pageItem, 360, 420,
                                                             QStringLiteral("保存草稿？"), options);
    const QString choice = answer.toString();
    if (choice == QStringLiteral("save"))
        co_return ComposeExitChoice::save;
    if (choice == QStringLiteral("discard"))
        co_return ComposeExitChoice::discard;
    if (choice == QStringLiteral("keepEditing"))
        co_return ComposeExitChoice::keepEditing;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> ComposeMailController::pickFiles(bool imagesOnly)
{
    FilePickers::OpenRequest request;
    request.title = imagesOnly ? QStringLiteral("添加图片") : QStringLiteral("添加附件");
    // Only a pick of images is limited by extension; for attachments the request keeps its
    // default.
    if (imagesOnly)
        request.extensions = FilePickers::imageExtensions();
    request.multiple = true;
    // The size limit goes along with the request, because the picker reads the contents itself.
    const std::optional<QList<FilePickers::PickedContent>> picked =
        co_await FilePickers::current().pickOpenFilesWithContents(m_pageItem, request, mailcompose::kMaxAttachmentBytes);
    // A missing result is passed on as such and kept apart from an empty list.
    if (!picked)
        co_return std::nullopt;
    QList<mailcompose::PickedFile> files;
    for (const FilePickers::PickedContent &file : *picked)
        files.append({file.name, file.bytes});
    co_return files;
}

void ComposeMailController::pop()
{
    if (RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr)
        navigator->popPage(m_pageItem);
}

QCoro::Task<> ComposeMailController::push(QQuickItem *context, ComposeMailInputs inputs, const QString &routeName,
                                          MailAvatarPortraits *portraits)
{
    // Has no parent until a page exists, so the failure path below must delete it.
    auto *controller = new ComposeMailController(std::move(inputs));
    controller->m_portraits = portraits;
    if (!portraits)
        controller->m_ownPortraits = new MailAvatarPortraits(controller);
    NavigatorRoute *route = pushPage(context, QStringLiteral("ComposeMailPage.qml"),
                                     {{QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller)}},
                                     routeName);
    if (!route || !route->page()) {
        delete controller;
        // The awaiting caller simply goes on, as it would after the page had closed.
        co_return;
    }
    controller->setParent(route->page());
    // The wait ends with the route, which lets callers act once composing is over.
    co_await route->whenEnded();
}

} // namespace velmira
