/*
 * Ties the state of one opened mail to the QML page that shows it. push() completes the inputs,
 * builds a controller and hands it to a new page, which then becomes its owner. When the page sets
 * its item, setPageItem() passes on the callbacks queued until then and starts the state. From
 * there the state calls back through the host methods, which reach the navigator, the clipboard
 * and the platform by way of weakly held pointers.
 */
#include "mail/pages/mail_detail_controller.h"

#include "config/app_config.h"
#include "core/detached_task.h"
#include "core/logging.h"
#include "mail/pages/compose_mail_controller.h"
#include "mail/services/mail_attachment_store.h"
#include "services/native_actions.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

namespace velmira {

NavigatorRoute *MailDetailController::push(QQuickItem *context, MailDetailInputs inputs, QObject *assistantOpener,
                                           MailAvatarPortraits *portraits)
{
    if (!inputs.attachmentStore)
        inputs.attachmentStore = &IoMailAttachmentStore::instance();
    if (inputs.universityDomain.isEmpty())
        inputs.universityDomain = AppConfig::zuviCookieDomain();
    QPointer<QQuickItem> pageItem = context;
    // Copied out before inputs is moved away: the forward callback runs long after push() has
    // returned.
    const std::shared_ptr<MailService> service = inputs.mailService;
    const MailAccessCredentials credentials = inputs.credentials;
    // The portraits are borrowed, so the callback holds them weakly and passes null if they are
    // gone by the time of a forward.
    QPointer<MailAvatarPortraits> shared(portraits);
    auto *controller = new MailDetailController(
        std::move(inputs),
        [pageItem, service, credentials, shared](QString subject, QString body) {
            ComposeMailInputs forward;
            forward.mailService = service;
            forward.credentials = credentials;
            forward.initialSubject = subject;
            forward.initialBody = body;
            startDetached(ComposeMailController::push(pageItem, std::move(forward), {}, shared.data()), lcMail, "push");
        },
        assistantOpener);
    controller->m_portraits = portraits;
    // A child of the controller, so it is deleted with it; portraits() falls back to it when
    // nothing was borrowed.
    if (!portraits)
        controller->m_ownPortraits = new MailAvatarPortraits(controller);
    NavigatorRoute *route = pushPage(context, QStringLiteral("MailDetailPage.qml"),
                                     {{QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller)}},
                                     QStringLiteral("MailDetailPage"));
    // The controller has no parent until the page exists, so a failed push has to delete it here.
    if (!route || !route->page()) {
        delete controller;
        return nullptr;
    }
    controller->setParent(route->page());
    return route;
}

MailDetailController::MailDetailController(MailDetailInputs inputs,
                                           std::function<void(QString, QString)> openForwardCompose,
                                           QObject *assistantOpener, QObject *parent)
    : QObject(parent), m_openForward(std::move(openForwardCompose)), m_assistantOpener(assistantOpener)
{
    m_state = std::make_unique<MailDetailPageState>(std::move(inputs), *this);
}

MailDetailController::~MailDetailController()
{
    // Read before the reset, because the answer is held in the state that the reset destroys.
    const bool longBody = m_state->bodyCut();
    m_state.reset();
    if (longBody)
        releaseSceneMemoryAfterFrames(m_window);
}

void MailDetailController::setPageItem(QQuickItem *item)
{
    // Setting the same item again must not start the state a second time.
    if (item == m_pageItem)
        return;
    m_pageItem = item;
    Q_EMIT pageItemChanged();
    if (item) {
        m_window = item->window();
        // A null window is skipped: the destructor still needs the last real one after the item
        // has left its scene.
        connect(item, &QQuickItem::windowChanged, this, [this](QQuickWindow *window) {
            if (window)
                m_window = window;
        });
        // The queue is emptied before it is walked, so a callback queued meanwhile does not alter
        // the list being iterated.
        const QList<std::function<void()>> pending = std::exchange(m_pendingFrames, {});
        for (const auto &callback : pending)
            runAfterFrame(item, callback);
        m_state->start();
    }
}

QString MailDetailController::baseUrl()
{
    // A base URL that cannot be read becomes an empty string instead of an exception passing into
    // QML.
    try {
        return AppConfig::zuviMailWebBaseUrl();
    } catch (...) {
        return {};
    }
}

bool MailDetailController::isCurrent() const
{
    RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr;
    // The item may itself be the navigator's page or sit somewhere inside it; both count as
    // current.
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
    // The state can ask for a frame before QML has set the item; such callbacks wait for
    // setPageItem().
    if (m_pageItem)
        runAfterFrame(m_pageItem, std::move(callback));
    else
        m_pendingFrames.append(std::move(callback));
}

QCoro::Task<QString> MailDetailController::attachmentCacheDirectory()
{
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
    co_await actions.openFile(path, QStringLiteral("inode/directory"));
}

bool MailDetailController::openAssistant()
{
    if (!m_assistantOpener)
        return false;
    // Also false when the opener has no invokable method of that name.
    return QMetaObject::invokeMethod(m_assistantOpener.data(), "openAssistant");
}

void MailDetailController::copyToClipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

} // namespace velmira
