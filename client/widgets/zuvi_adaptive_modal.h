// Dialogs that show as a modal or a bottom sheet by the window's width.
#pragma once

#include <QColor>
#ifndef Q_MOC_RUN
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include <QQmlComponent>
#include <QQuickItem>

namespace QCoro {
struct QmlTask;
}

class QJSEngine;
class QQmlEngine;

namespace velmira {

enum class ZuviAdaptiveModalPresentation { dialog, bottomSheet };

QString zuviAdaptiveModalPresentationName(ZuviAdaptiveModalPresentation presentation);
// A dialog when the window is wider than 699 (or its width is not a number),
// a bottom sheet otherwise.
ZuviAdaptiveModalPresentation zuviAdaptiveModalPresentationFor(double windowWidth);

struct ZuviAdaptiveModalOptions {
    std::optional<QColor> bottomSheetBackgroundColor;
    // Becomes the objectName of the content's wrapper, so tests find it.
    QString contentKey;
    bool showDragHandle = true;
    // A sheet whose content sizes itself up to the full window height (the
    // content then draws its own sheet); otherwise capped at the theme's
    // fraction of the window.
    bool fullHeightSheet = false;
    // False: a tap outside does not close it (Escape still cancels).
    bool dismissible = true;

    // {bottomSheetBackgroundColor, contentKey, showDragHandle, fullHeightSheet, dismissible}
    static ZuviAdaptiveModalOptions fromVariantMap(const QVariantMap &map);
};

// Opens every modal screen: a centred dialog of the caller's width on a wide
// window, a modal bottom sheet on a narrow one. The builder is a Component
// whose root may declare `property string presentation` ("dialog" or
// "bottomSheet"); its content usually is a ZuviModalFrame. The result is the
// value the content closed the modal with, or undefined when dismissed.
class ZuviAdaptiveModal : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static ZuviAdaptiveModal *instance();
    static ZuviAdaptiveModal *create(QQmlEngine *, QJSEngine *);

    static QCoro::Task<QVariant> show(QQmlComponent *builder, QQuickItem *context, double maxHeight, double width,
                                      const QString &label, const ZuviAdaptiveModalOptions &options = {});

    // From QML: ZuviAdaptiveModal.open(component, item, maxHeight, width,
    // label, {options}).then(function (result) { ... })
    Q_INVOKABLE QCoro::QmlTask open(QQmlComponent *builder, QQuickItem *context, qreal maxHeight, qreal width,
                                    const QString &label, const QVariantMap &options = {});
    // Closes the modal that holds `from` with `result`.
    Q_INVOKABLE void close(QQuickItem *from, const QVariant &result = QVariant());
    Q_INVOKABLE QString presentationFor(qreal windowWidth) const
    {
        return zuviAdaptiveModalPresentationName(zuviAdaptiveModalPresentationFor(windowWidth));
    }

    // Closes, without a result, every modal open in the window that shows
    // `context`: a page about to be pushed would otherwise open beneath them.
    static void closeAllIn(QQuickItem *context);

    // The open modal host (a Popup) that holds `item`, or nullptr.
    QObject *hostOf(QObject *item) const;

private:
    explicit ZuviAdaptiveModal(QObject *parent = nullptr);

    QQmlComponent *hostComponent(QQmlEngine *engine);

    QHash<QObject *, bool> m_hosts;
    QHash<QQmlEngine *, QQmlComponent *> m_components;
};

} // namespace velmira
