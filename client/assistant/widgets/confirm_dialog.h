// The modal two-button confirmation dialog.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QString>

class QQuickItem;

namespace velmira {

struct ConfirmDialogRequest {
    QString title;
    QString message;
    QString confirmText = QStringLiteral("确认");
    QString cancelText = QStringLiteral("取消");
    bool danger = false;
};

// Shows the modal two-button confirmation over `context`'s window and
// completes with true only when the user pressed the confirming button;
// dismissing it, or a context without a window, gives false.
QCoro::Task<bool> askConfirmation(QQuickItem *context, ConfirmDialogRequest request);

} // namespace velmira
