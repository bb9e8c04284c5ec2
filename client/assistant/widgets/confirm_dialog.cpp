/*
 * Shows a QML confirmation dialog and suspends the calling coroutine until the user has answered
 * or the dialog is gone. The dialog is created from a component with its texts as initial
 * properties, and a small waiter object turns its outcome into a signal that can be awaited.
 * Failing to create the dialog counts as a refusal.
 */
#include "assistant/widgets/confirm_dialog.h"

#include "core/logging.h"
#include "theme/zuvi_theme_scope.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace velmira {

namespace {

// Turns the dialog's QML signal (or its destruction) into one typed signal.
class ConfirmationWaiter : public QObject {
    Q_OBJECT
public Q_SLOTS:
    // A slot, so that the string-based connect below can reach it.
    void finish(bool confirmed) { Q_EMIT done(confirmed); }

Q_SIGNALS:
    void done(bool confirmed);
};

// Gives the theme in force at `context`, creating the attached object if the item has none.
ZuviThemeData *themeOf(QQuickItem *context)
{
    auto *attached = qobject_cast<ZuviThemeAttached *>(qmlAttachedPropertiesObject<ZuviTheme>(context, true));
    return attached ? attached->theme() : nullptr;
}

} // namespace

QCoro::Task<bool> askConfirmation(QQuickItem *context, ConfirmDialogRequest request)
{
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!engine || !context->window())
        co_return false;
    QQmlComponent component(
        engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/Assistant/widgets/ZuviConfirmDialog.qml")));
    QPointer<QObject> dialog = component.createWithInitialProperties(
        {{QStringLiteral("parent"), QVariant::fromValue(static_cast<QObject *>(context->window()->contentItem()))},
         {QStringLiteral("title"), request.title},
         {QStringLiteral("message"), request.message},
         {QStringLiteral("confirmText"), request.confirmText},
         {QStringLiteral("cancelText"), request.cancelText},
         {QStringLiteral("danger"), request.danger},
         // The dialog leaves the asking item's tree: it takes that item's
         // theme along (the assistant page's monochrome one).
         {QStringLiteral("theme"), QVariant::fromValue(static_cast<QObject *>(themeOf(context)))}},
        qmlContext(context));
    // Creation fails when the QML does not load; the errors are logged and the answer is no.
    if (!dialog) {
        qCWarning(lcApp) << component.errors();
        co_return false;
    }
    // The "parent" property above is the visual parent; this sets the QObject owner, so the dialog
    // is deleted along with the window's content item.
    dialog->setParent(context->window()->contentItem());
    auto waiter = std::make_unique<ConfirmationWaiter>();
    // Connected by string because finished(bool) is declared in QML and has no C++ member to point
    // to.
    QObject::connect(dialog.data(), SIGNAL(finished(bool)), waiter.get(), SLOT(finish(bool)));
    // Without this, closing the window with the dialog open would leave the coroutine waiting
    // forever.
    QObject::connect(dialog.data(), &QObject::destroyed, waiter.get(), [w = waiter.get()] { w->finish(false); });
    QMetaObject::invokeMethod(dialog.data(), "open");
    const bool confirmed = co_await qCoro(waiter.get(), &ConfirmationWaiter::done);
    // The dialog may have been destroyed during the wait, which the QPointer shows. `context` is
    // not touched after the wait, as it may be gone too.
    if (dialog)
        dialog->deleteLater();
    co_return confirmed;
}

} // namespace velmira

#include "confirm_dialog.moc"
