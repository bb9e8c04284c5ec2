/*
 * Opens modal screens from a coroutine: show builds a QML host and the caller's content, opens the
 * host and suspends until a result arrives. The host's finished signal goes through ResultRelay,
 * which hands the keyboard back and completes the outcome; a host destroyed with its window
 * completes it with an empty result. The singleton's m_hosts holds the open hosts: close finds one
 * by climbing from an item, closeAllIn by window, and both just invoke the host's finish.
 * m_components keeps one loaded host component per engine.
 */
#include "widgets/zuvi_adaptive_modal.h"

#include "core/async_outcome.h"
#include "core/logging.h"
#include "theme/qml_task_support.h"
#include "theme/zuvi_inherited_attached.h"
#include "theme/zuvi_theme_scope.h"
#include "widgets/zuvi_focus.h"
#include "widgets/zuvi_liquid_glass.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>
#include <functional>
#include <limits>

namespace velmira {

namespace {

const QUrl kHostUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/Theme/widgets/ZuviAdaptiveModalHost.qml"));

// Gives a QML signal a C++ slot to land on: the host's finished signal has no member pointer to
// connect to, so show connects by signature, which needs a Q_OBJECT with a matching
// fire(QVariant).
class ResultRelay : public QObject {
    Q_OBJECT
public:
    ResultRelay(QObject *parent, std::function<void(const QVariant &)> callback)
        : QObject(parent), m_callback(std::move(callback))
    {
    }

public Q_SLOTS:
    void fire(const QVariant &result)
    {
        if (m_callback)
            m_callback(result);
    }

private:
    std::function<void(const QVariant &)> m_callback;
};

} // namespace

QString zuviAdaptiveModalPresentationName(ZuviAdaptiveModalPresentation presentation)
{
    return presentation == ZuviAdaptiveModalPresentation::dialog ? QStringLiteral("dialog")
                                                                : QStringLiteral("bottomSheet");
}

// Repeats the bound that ends the compact class in zuviWindowClassFromWidth, so change both
// together: 699 gives a sheet, 700 a dialog.
ZuviAdaptiveModalPresentation zuviAdaptiveModalPresentationFor(double windowWidth)
{
    if (std::isnan(windowWidth) || windowWidth > 699)
        return ZuviAdaptiveModalPresentation::dialog;
    return ZuviAdaptiveModalPresentation::bottomSheet;
}

ZuviAdaptiveModalOptions ZuviAdaptiveModalOptions::fromVariantMap(const QVariantMap &map)
{
    ZuviAdaptiveModalOptions options;
    const QVariant background = map.value(QStringLiteral("bottomSheetBackgroundColor"));
    if (background.isValid() && !background.isNull()) {
        const QColor color = background.value<QColor>();
        if (color.isValid())
            options.bottomSheetBackgroundColor = color;
    }
    options.contentKey = map.value(QStringLiteral("contentKey")).toString();
    // showDragHandle and dismissible default to true while a missing key reads as false, hence
    // their contains checks; fullHeightSheet defaults to false and needs none.
    if (map.contains(QStringLiteral("showDragHandle")))
        options.showDragHandle = map.value(QStringLiteral("showDragHandle")).toBool();
    options.fullHeightSheet = map.value(QStringLiteral("fullHeightSheet")).toBool();
    if (map.contains(QStringLiteral("dismissible")))
        options.dismissible = map.value(QStringLiteral("dismissible")).toBool();
    return options;
}

ZuviAdaptiveModal::ZuviAdaptiveModal(QObject *parent) : QObject(parent)
{
    ensureQmlTaskType();
}

ZuviAdaptiveModal *ZuviAdaptiveModal::instance()
{
    // The application owns the singleton. The QPointer clears when the application deletes it, so
    // a later call never gets a dangling pointer.
    static QPointer<ZuviAdaptiveModal> modal;
    if (!modal) {
        modal = new ZuviAdaptiveModal(QCoreApplication::instance());
        // create hands this object to the QML engine, which would otherwise take ownership and
        // delete it while C++ callers still use it.
        QQmlEngine::setObjectOwnership(modal.data(), QQmlEngine::CppOwnership);
    }
    return modal.data();
}

ZuviAdaptiveModal *ZuviAdaptiveModal::create(QQmlEngine *, QJSEngine *)
{
    return instance();
}

QQmlComponent *ZuviAdaptiveModal::hostComponent(QQmlEngine *engine)
{
    if (QQmlComponent *component = m_components.value(engine))
        return component;
    auto *component = new QQmlComponent(engine, kHostUrl, QQmlComponent::PreferSynchronous, engine);
    if (component->isError()) {
        qCWarning(lcApp, "velmira: modal host failed to load: %s", qPrintable(component->errorString()));
        delete component;
        return nullptr;
    }
    m_components.insert(engine, component);
    // The component is the engine's child and dies with it; dropping the entry keeps a later
    // engine at the same address from finding a deleted component.
    connect(engine, &QObject::destroyed, this, [this, engine] { m_components.remove(engine); });
    return component;
}

// label and options are references that may be gone once the coroutine suspends, as with the
// options open builds for the call, so read them only before the co_await at the end.
QCoro::Task<QVariant> ZuviAdaptiveModal::show(QQmlComponent *builder, QQuickItem *context, double maxHeight,
                                              double width, const QString &label,
                                              const ZuviAdaptiveModalOptions &options)
{
    ZuviAdaptiveModal *self = instance();
    QQuickWindow *window = context ? context->window() : nullptr;
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    // Thrown inside a coroutine, this travels in the returned task and surfaces where the task is
    // awaited, not at the call.
    if (!builder || !window || !engine)
        throw std::invalid_argument("showZuviAdaptiveModal needs a builder and an item shown in a window");
    QQmlComponent *component = self->hostComponent(engine);
    if (!component)
        throw std::runtime_error("the modal host component did not load");

    const ZuviAdaptiveModalPresentation presentation = zuviAdaptiveModalPresentationFor(window->width());
    const QString presentationName = zuviAdaptiveModalPresentationName(presentation);

    // beginCreate leaves the host unfinished, so everything set up to completeCreate is in place
    // before its Component.onCompleted handlers run.
    QObject *host = component->beginCreate(engine->rootContext());
    // The QObject parent makes the host die with the window and is what closeAllIn compares; the
    // parent property set next is the popup's visual parent, a separate thing.
    host->setParent(window->contentItem());
    host->setProperty("parent", QVariant::fromValue(window->contentItem()));
    host->setProperty("presentation", presentationName);
    host->setProperty("dialogWidth", width);
    host->setProperty("dialogMaxHeight", maxHeight);
    host->setProperty("label", label);
    host->setProperty("contentKey", options.contentKey);
    host->setProperty("showDragHandle", options.showDragHandle);
    host->setProperty("fullHeightSheet", options.fullHeightSheet);
    host->setProperty("dismissible", options.dismissible);
    if (options.bottomSheetBackgroundColor) {
        host->setProperty("hasSheetBackground", true);
        host->setProperty("sheetBackground", *options.bottomSheetBackgroundColor);
    }
    host->setProperty("liquidGlass", ZuviLiquidGlassScope::isEnabled(context));
    // The modal looks like the page that opened it.
    ZuviThemeAttached::capture(context, host);
    if (AppThemeModeController *controller = ZuviLiquidGlassScope::maybeControllerOf(context)) {
        if (auto *scope = qobject_cast<ZuviLiquidGlassScopeAttached *>(
                qmlAttachedPropertiesObject<ZuviLiquidGlassScope>(host, true)))
            scope->setController(controller);
    }
    component->completeCreate();

    QQmlContext *builderContext = builder->creationContext() ? builder->creationContext() : engine->rootContext();
    QObject *contentObject = builder->beginCreate(builderContext);
    auto *content = qobject_cast<QQuickItem *>(contentObject);
    // Covers a failed creation, where the cast yields null, as well as a root that is no Item. The
    // host is not in m_hosts yet, so deleting it leaves no entry behind.
    if (!content) {
        delete contentObject;
        delete host;
        throw std::invalid_argument("the modal builder must make an Item");
    }
    // On a root that does not declare it, setProperty would only add a dynamic property that QML
    // bindings cannot see.
    if (content->metaObject()->indexOfProperty("presentation") >= 0)
        content->setProperty("presentation", presentationName);
    content->setParentItem(host->property("contentHolder").value<QQuickItem *>());
    // setParentItem only places the content visually; this makes the host own it, so both are
    // deleted together.
    content->setParent(host);
    builder->completeCreate();
    host->setProperty("content", QVariant::fromValue(content));

    // The control that opened the modal gets the keyboard back when it
    // closes (the popup alone hands it to the window, where it rests on
    // nothing a user sees); with the opener gone, the context's page.
    QPointer<QQuickItem> opener = window->activeFocusItem();
    QPointer<QQuickItem> from = context;
    AsyncOutcome<QVariant> outcome;
    auto *relay = new ResultRelay(host, [outcome, host, opener, from](const QVariant &result) mutable {
        // The host leaves m_hosts at once, so hostOf and closeAllIn stop finding it, but its
        // deletion waits because its own finished signal is still being delivered.
        ZuviAdaptiveModal::instance()->m_hosts.remove(host);
        host->deleteLater();
        if (!focus::restore(opener) && from)
            focus::toFirstControl(from);
        outcome.setValue(result);
    });
    connect(host, SIGNAL(finished(QVariant)), relay, SLOT(fire(QVariant)));
    // A window that closes under an open modal still completes the result
    // (after the window is gone, not while it is being torn down).
    connect(host, &QObject::destroyed, self, [self, host] { self->m_hosts.remove(host); });
    connect(host, &QObject::destroyed, self, [outcome]() mutable { outcome.setValue(QVariant()); },
            Qt::QueuedConnection);
    self->m_hosts.insert(host, true);
    QMetaObject::invokeMethod(host, "open");

    co_return co_await outcome;
}

QCoro::QmlTask ZuviAdaptiveModal::open(QQmlComponent *builder, QQuickItem *context, qreal maxHeight, qreal width,
                                       const QString &label, const QVariantMap &options)
{
    return show(builder, context, maxHeight, width, label, ZuviAdaptiveModalOptions::fromVariantMap(options));
}

QObject *ZuviAdaptiveModal::hostOf(QObject *item) const
{
    for (QObject *current = item; current; current = ZuviInheritedAttached::nextUp(current)) {
        if (m_hosts.contains(current))
            return current;
    }
    return nullptr;
}

void ZuviAdaptiveModal::closeAllIn(QQuickItem *context)
{
    QQuickWindow *window = context ? context->window() : nullptr;
    if (!window)
        return;
    // finish can lead back into the relay, which removes entries from m_hosts, so the loop walks a
    // copy of the keys.
    const QList<QObject *> hosts = instance()->m_hosts.keys();
    for (QObject *host : hosts) {
        if (host->parent() == window->contentItem())
            QMetaObject::invokeMethod(host, "finish", Q_ARG(QVariant, QVariant()));
    }
}

void ZuviAdaptiveModal::close(QQuickItem *from, const QVariant &result)
{
    if (QObject *host = hostOf(from))
        QMetaObject::invokeMethod(host, "finish", Q_ARG(QVariant, result));
}

} // namespace velmira

#include "zuvi_adaptive_modal.moc"
