#pragma once

#include "mail/pages/compose_mail_page.h"
#include "mail/pages/mail_avatar_portraits.h"
#include "mail/pages/mail_detail_page.h"
#include "mail/pages/mail_page.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QJSEngine;
class QQmlEngine;

namespace velmira {

class AppSessionController;
class NavigatorRoute;
class MailAssistantIntentController;

// The screens' side of the mail pages: toasts, dialogs and navigation go
// through the page's own item. Shared by the mail tab's, the detail and the
// compose screens' controllers.
class MailScreenHostBase {
public:
    virtual ~MailScreenHostBase() = default;
    void toastFrom(QQuickItem *item, const QString &text, const QString &kind = {}) const;
    // Shows `dialog` (which reads dialogModel()) as an adaptive modal.
    QCoro::Task<bool> confirmFrom(QQuickItem *item, QQmlComponent *dialog, MailConfirmation question);
    const QVariantMap &dialogModel() const { return m_dialog; }
    // Pushes `file` of the mail screens' module with `properties`; the
    // returned route is null when the page could not be made.
    static NavigatorRoute *pushPage(QQuickItem *context, const QString &file, const QVariantMap &properties,
                                    const QString &name = {});

protected:
    virtual void dialogModelChanged() = 0;

private:
    QVariantMap m_dialog;
};

// What the mail screens' QML asks of the rules: sender avatars.
class MailScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit MailScreens(QObject *parent = nullptr) : QObject(parent) {}
    // {accent, foreground, badgeText, label, icon, code, brand} of a sender
    // for the light or dark theme.
    Q_INVOKABLE QVariantMap avatar(const QString &sender, bool dark) const;
};

} // namespace velmira
