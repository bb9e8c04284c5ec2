/*
 * Offers a found release in a modal, either on request or by itself after an automatic check. The
 * listener watches the controller, picks a release it has not offered yet, and opens the modal
 * from the event loop under a suitable item. The modal's coroutine builds a model and the QML
 * content, waits until the modal closes and then disposes of both. A token ties each automatic
 * prompt to its later steps, so an outdated step does nothing. Coroutines that use their object
 * after a wait check a lifetime guard first.
 */
#include "widgets/app_update_prompt.h"

#include "core/logging.h"
#include "widgets/zuvi_adaptive_modal.h"

#include <QCoro/QCoroQml>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <memory>
#include <stdexcept>

namespace velmira {

namespace {

const QUrl kPromptUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/AppServices/widgets/AppUpdatePrompt.qml"));
const QString kModalTitle = QStringLiteral("软件更新");
constexpr double kDialogMaxHeight = 620;
constexpr double kDialogWidth = 520;

} // namespace

AppUpdateModalModel::AppUpdateModalModel(AppUpdateController *controller, const QString &installedVersionLabel,
                                         QObject *parent)
    : QObject(parent), m_controller(controller), m_installedVersionLabel(installedVersionLabel.trimmed())
{
    if (!controller)
        throw std::invalid_argument("the update modal needs a controller");
    // Kept as a fallback, so the version and notes stay on show when a later state, such as a new
    // check, carries no release.
    m_openingRelease = controller->state()->release();
    connect(controller, &AppUpdateController::changed, this, &AppUpdateModalModel::changed);
}

std::optional<AppUpdateRelease> AppUpdateModalModel::shownRelease() const
{
    if (m_controller && m_controller->state()->release())
        return m_controller->state()->release();
    return m_openingRelease;
}

QString AppUpdateModalModel::versionLabel() const
{
    const std::optional<AppUpdateRelease> release = shownRelease();
    return release ? release->versionLabel() : QString();
}

QStringList AppUpdateModalModel::releaseNotes() const
{
    const std::optional<AppUpdateRelease> release = shownRelease();
    return release ? release->releaseNotes : QStringList();
}

QString AppUpdateModalModel::status() const
{
    if (!m_controller)
        return QString();
    const AppUpdateState &state = *m_controller->state();
    switch (state.kind()) {
    case AppUpdateState::Kind::checking:
        return QStringLiteral("checking");
    case AppUpdateState::Kind::available:
        return QStringLiteral("available");
    case AppUpdateState::Kind::upToDate:
        return QStringLiteral("upToDate");
    case AppUpdateState::Kind::failed:
        // One failed state has two causes; the retry action tells them apart, and statusText() and
        // retry() depend on the same split.
        return state.retryAction() == AppUpdateRetryAction::openWebsite ? QStringLiteral("openFailed")
                                                                        : QStringLiteral("checkFailed");
    case AppUpdateState::Kind::idle:
    case AppUpdateState::Kind::unsupported:
        break;
    }
    return QString();
}

QString AppUpdateModalModel::statusText() const
{
    const QString kind = status();
    if (kind == QLatin1String("checking"))
        return QStringLiteral("正在检查更新");
    if (kind == QLatin1String("available"))
        return QStringLiteral("新版本将通过系统浏览器从官网下载安装");
    if (kind == QLatin1String("upToDate"))
        return QStringLiteral("当前已是最新版本");
    if (kind == QLatin1String("checkFailed"))
        return QStringLiteral("检查更新失败，请重试");
    if (kind == QLatin1String("openFailed"))
        return QStringLiteral("无法打开官网，请重试");
    return QString();
}

// Checking and up to date fall into the default: they have a status line but no buttons.
QString AppUpdateModalModel::actionSet() const
{
    if (!m_controller)
        return QString();
    switch (m_controller->state()->kind()) {
    case AppUpdateState::Kind::available:
        return QStringLiteral("available");
    case AppUpdateState::Kind::failed:
        return QStringLiteral("failed");
    default:
        return QString();
    }
}

void AppUpdateModalModel::openWebsite()
{
    runOpenWebsite();
}

QCoro::Task<> AppUpdateModalModel::runOpenWebsite()
{
    AppUpdateModalModel *const self = this;
    // Taken before the wait, because the modal and this model may be gone when the browser call
    // answers. The guard and the controller pointer are locals of the coroutine, so they can still
    // be read then; self may be used only after the guard says so.
    const Lifetime::Guard alive = m_lifetime.guard();
    const QPointer<AppUpdateController> controller = m_controller;
    if (!controller)
        co_return;
    const bool opened = co_await controller->openDownloadPage();
    // Closes only a modal that is still shown.
    if (opened && alive)
        Q_EMIT self->closeRequested();
}

void AppUpdateModalModel::retry()
{
    if (!m_controller)
        return;
    const AppUpdateState &state = *m_controller->state();
    // A failed opening is repeated as an opening; checking again would not bring the user to the
    // website.
    if (state.kind() == AppUpdateState::Kind::failed && state.retryAction() == AppUpdateRetryAction::openWebsite) {
        openWebsite();
        return;
    }
    m_controller->checkForUpdates(true);
}

QCoro::Task<> showAppUpdateModal(QQuickItem *context, AppUpdateController *controller, QString installedVersionLabel)
{
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    // Thrown inside a coroutine, so the caller meets the error when it awaits the task.
    if (!engine || !context->window() || !controller)
        throw std::invalid_argument("the update modal needs a controller and an item shown in a window");

    // The model and the content's component live as long as the modal.
    auto model = std::make_unique<AppUpdateModalModel>(controller, installedVersionLabel);
    // The unique_ptr owns the model, so the QML engine must not collect it. Being declared before
    // the launcher, it is also destroyed after it if a later step throws.
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    QQmlComponent launcherComponent(engine, kPromptUrl, QQmlComponent::PreferSynchronous);
    // The model goes in as an initial property, so it is set before the content's creation
    // completes.
    std::unique_ptr<QObject> launcher(launcherComponent.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue(model.get())}}, engine->rootContext()));
    if (!launcher)
        throw std::runtime_error("the update modal did not load: " + launcherComponent.errorString().toStdString());
    auto *content = launcher->property("content").value<QQmlComponent *>();

    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("app-update-modal");
    options.showDragHandle = false;
    co_await ZuviAdaptiveModal::show(content, context, kDialogMaxHeight, kDialogWidth, kModalTitle, options);
    // The closed modal's items are deleted later; their bindings still read
    // the model until then.
    launcher.release()->deleteLater();
    // Posted after the launcher's deletion, so the launcher goes first.
    model.release()->deleteLater();
}

QCoro::QmlTask AppUpdateModal::show(QQuickItem *context, AppUpdateController *controller,
                                    const QString &installedVersionLabel)
{
    // QML can use the returned task's then() only once these types are registered.
    QCoro::Qml::registerTypes();
    return showAppUpdateModal(context, controller, installedVersionLabel);
}

AppUpdatePromptListener::AppUpdatePromptListener(QQuickItem *parent) : QQuickItem(parent)
{
    // The listener lies above the pages, so it must neither draw nor take clicks or hovering from
    // them.
    setFlag(ItemHasContents, false);
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    m_modalOpener = [](QQuickItem *context, AppUpdateController *controller) {
        return showAppUpdateModal(context, controller);
    };
}

void AppUpdatePromptListener::setController(AppUpdateController *controller)
{
    if (m_controller == controller)
        return;
    // Without this, the former controller's changes would still call considerPrompt().
    QObject::disconnect(m_controllerConnection);
    m_controller = controller;
    // A new controller starts afresh: nothing pending, nothing offered yet.
    m_pendingToken = 0;
    m_lastPromptedLabel.clear();
    if (controller)
        m_controllerConnection =
            connect(controller, &AppUpdateController::changed, this, &AppUpdatePromptListener::considerPrompt);
    Q_EMIT controllerChanged();
    Q_EMIT promptChanged();
    // The new controller may already hold an available release, for which no further change signal
    // need come.
    considerPrompt();
}

void AppUpdatePromptListener::setContextProvider(const QJSValue &provider)
{
    m_contextProvider = provider;
    Q_EMIT contextProviderChanged();
}

// Runs on each controller change and lets a release through once. For a first release labelled
// "1.2", token 1 becomes pending and the label is stored; changes while it is pending stop at the
// first check, and later ones with the same label stop at the label check. A different label then
// gets token 2.
void AppUpdatePromptListener::considerPrompt()
{
    if (!m_controller || m_pendingToken != 0)
        return;
    const AppUpdateState &state = *m_controller->state();
    if (state.kind() != AppUpdateState::Kind::available || m_controller->lastCheckWasManual())
        return;
    const QString label = state.release()->versionLabel();
    if (label == m_lastPromptedLabel)
        return;
    // Counting up first keeps 0 free to mean "nothing pending". The counter is not reset with the
    // controller, so an old token cannot match a newer prompt.
    const quint64 token = ++m_nextToken;
    m_pendingToken = token;
    m_lastPromptedLabel = label;
    Q_EMIT promptChanged();
    // Queued, so the modal does not open inside the controller's signal or the property setter;
    // with this object as context, the call is dropped if the listener is destroyed.
    QMetaObject::invokeMethod(this, [this, token] { showAfterFrame(token); }, Qt::QueuedConnection);
}

QQuickItem *AppUpdatePromptListener::promptContext()
{
    // A C++ function that returns null leads straight to the listener itself; the QML provider is
    // not asked.
    if (m_contextFunction) {
        if (QQuickItem *item = m_contextFunction())
            return item;
    } else if (m_contextProvider.isCallable()) {
        const QJSValue result = m_contextProvider.call();
        if (auto *item = qobject_cast<QQuickItem *>(result.toQObject()))
            return item;
    }
    return this;
}

void AppUpdatePromptListener::showAfterFrame(quint64 token)
{
    // Another controller may have been set while the call was queued, which cleared the pending
    // token.
    if (m_pendingToken != token || !m_controller)
        return;
    QQuickItem *context = promptContext();
    if (!context || !context->window()) {
        // The label stays remembered: this release is not offered again.
        m_pendingToken = 0;
        Q_EMIT promptChanged();
        return;
    }
    runPrompt(token, context);
}

QCoro::Task<> AppUpdatePromptListener::runPrompt(quint64 token, QQuickItem *context)
{
    AppUpdatePromptListener *const self = this;
    // The listener can be destroyed while the modal is open, so its members are read afterwards
    // only if the guard still holds.
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        // Resumes once the modal has closed; until then the token stays pending and blocks further
        // prompts.
        co_await m_modalOpener(context, m_controller);
    } catch (const std::exception &error) {
        // Nobody awaits this task, so a failure is logged here. The label stays stored, so this
        // release is not tried again with the same controller.
        qCWarning(lcApp, "velmira: the update prompt could not be shown: %s", error.what());
    }
    // The token is compared too, so the end of an old prompt does not clear one started for a new
    // controller.
    if (alive && self->m_pendingToken == token) {
        self->m_pendingToken = 0;
        Q_EMIT self->promptChanged();
    }
}

} // namespace velmira
