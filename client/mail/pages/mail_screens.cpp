/*
 * Carries out what the mail pages ask of the window: notices, a yes-or-no question and new pages,
 * each reached through an item the caller passes in. A question's texts are stored in m_dialog
 * before its modal opens, since the dialog reads them from there. The sender avatar lookup for QML
 * stands apart and keeps no state.
 */
#include "mail/pages/mail_screens.h"

#include "mail/models/mail_sender_avatar.h"
#include "mail/models/mail_view_rules.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QQmlEngine>

namespace velmira {

namespace {

const QString kModulePath = QStringLiteral("qrc:/qt-project.org/imports/Velmira/Mail/pages/");

} // namespace

QVariantMap MailScreens::avatar(const QString &sender, bool dark) const
{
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
    if (kind.isEmpty())
        ZuviNoticeMessenger::showSnackBar(item, ZuviMessageRequest{ZuviMessageContent::text(text)});
    else
        ZuviToast::instance()->show(item, text, zuviToastKindFromName(kind));
}

QCoro::Task<bool> MailScreenHostBase::confirmFrom(QQuickItem *item, QQmlComponent *dialog, MailConfirmation question)
{
    // With nothing to show the question on, the answer is no, so the caller does not go ahead
    // unasked.
    if (!item || !dialog)
        co_return false;
    m_dialog = {{QStringLiteral("title"), question.title},
                {QStringLiteral("message"), question.message},
                {QStringLiteral("cancelText"), question.cancelText},
                {QStringLiteral("confirmText"), question.confirmText},
                {QStringLiteral("danger"), question.danger}};
    // Announced before the modal is shown, so that its bindings read this question; m_dialog holds
    // one question at a time, and a later call replaces it.
    dialogModelChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("mail-confirm-dialog");
    const QVariant closed = co_await ZuviAdaptiveModal::show(dialog, item, 360, 420, question.title, options);
    // An invalid QVariant converts to false and so counts as a no.
    co_return closed.toBool();
}

NavigatorRoute *MailScreenHostBase::pushPage(QQuickItem *context, const QString &file,
                                             const QVariantMap &properties, const QString &name)
{
    RootNavigator *navigator = context ? RootNavigator::of(context) : nullptr;
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!navigator || !engine)
        return nullptr;
    auto *component = new QQmlComponent(engine, QUrl(kModulePath + file), navigator);
    NavigatorRoute *route = navigator->push(component, properties, name);
    // Without a page, the component would otherwise stay under the navigator for as long as that
    // lives.
    if (!route || !route->page()) {
        delete component;
        return route;
    }
    // Reparented so that the component is freed together with the page made from it.
    component->setParent(route->page());
    return route;
}

} // namespace velmira
